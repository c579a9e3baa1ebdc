// Message texts of the client library and the command-line client.
#pragma once

namespace corvane::client::clientconst {

// Usage text naming the class argument, an optional member (NAME=VALUE sets a property, ?NAME
// reads one) and arguments whose TYPE: prefix picks the variant type of the value.
constexpr const char* SUsage =
    "usage: corvane-cli [--host HOST[:PORT]] [--port PORT] [--tls] [--ca FILE] [--cert FILE --key FILE]\n"
    "                   [--server-name NAME] CLASS [MEMBER [ARG...]]\n"
    "  CLASS   a programmatic identifier (Corvane.Corvane) or a class identifier in braces\n"
    "  MEMBER  a member called by name; NAME=VALUE sets a property, ?NAME reads one\n"
    "  ARG     a value: 12, 1.5, true, false, text, or TYPE:VALUE with TYPE one of\n"
    "          i1 u1 i2 u2 i4 u4 i8 u8 r4 r8 cy date str bool err null empty\n"
    "Without --host or --port the class is activated on this machine.\n";
// Format with two fields: the result code as eight hexadecimal digits, then its description.
constexpr const char* SFault = "Error 0x%.8x: %s";
// Format whose one field is the argument text that could not be taken.
constexpr const char* SBadArgument = "Bad argument '%s'";
constexpr const char* SObjectResult = "(object)";

}  // namespace corvane::client::clientconst
