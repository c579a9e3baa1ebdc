// Marks what libDBClient.so exports; everything else stays hidden.
#pragma once

#define DBCLIENT_API __attribute__((visibility("default")))
