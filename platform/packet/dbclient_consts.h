// The data-packet library's message texts, one table for the whole module.
#pragma once

namespace packet::consts {

// Takes one string: an SDetail text below, already formatted.
inline constexpr const char* SPacketMalformed = "Invalid data packet: %s";
// The packet's version, then the newest version the reader knows.
inline constexpr const char* SPacketVersion = "Data packet version %d is not supported (newest known: %d)";
inline constexpr const char* SPacketNotAByteArray = "A data packet must be a byte array or Null";

// Details of SPacketMalformed.
inline constexpr const char* SDetailTruncated = "the data ends at byte %d before the value is complete";
// Used without arguments.
inline constexpr const char* SDetailNotPacket = "the data is not a data packet";
// The count of extra bytes after the packet ends.
inline constexpr const char* SDetailTrailing = "%d bytes follow the end of the packet";
// What was expected, then the byte offset where it was expected.
inline constexpr const char* SDetailExpected = "%s expected at byte %d";
// The row, the count of values it has, and the field count.
inline constexpr const char* SDetailFieldCount = "row %d has %d values for %d fields";
inline constexpr const char* SDetailMissing = "the entry '%s' is missing";
// The field index and the type code that was found.
inline constexpr const char* SDetailFieldType = "field %d has the unknown type %d";
inline constexpr const char* SDetailStatus = "row %d has the unknown update status %d";
// The byte offset where the nesting went past the reader's limit.
inline constexpr const char* SDetailTooDeep = "values are nested too deeply at byte %d";
inline constexpr const char* SDetailValue = "row %d, field %d holds an unsupported value";
// Row and field where the text failed UTF-8 validation.
inline constexpr const char* SDetailNotUtf8 = "row %d, field %d holds text that is not valid UTF-8";
inline constexpr const char* SDetailKind = "the packet kind %d is unknown";
// The name of the entry found more than once.
inline constexpr const char* SDetailDuplicate = "the entry '%s' appears twice";

// Client dataset.
inline constexpr const char* SNoFieldDefs = "Cannot create a dataset without field definitions";
inline constexpr const char* SChangeLogEmpty = "There are no changes to reconcile";
// Raised by InternalPost when the next record number would exceed the 32-bit range.
inline constexpr const char* SNoRecordNumberLeft =
    "Cannot insert a record: the highest record number (2147483647) is already used";

// Provider.
inline constexpr const char* SProviderFreed =
    "Invalid provider. Provider was freed by the application server";
inline constexpr const char* SMissingDataSet = "Missing DataSet property";
inline constexpr const char* SNoDataSetField = "Delta field '%s' is not a field of the dataset";
inline constexpr const char* SNoKeyFields = "Unable to find record. No key specified";
inline constexpr const char* SNoKeyForTable =
    "Cannot update table %s: none of its key fields is in the packet";

}  // namespace packet::consts

namespace packet::consts {
// A second block of the same namespace, with more provider texts.
inline constexpr const char* SNoTableForUpdate = "Cannot determine the table to update";
inline constexpr const char* SNoDatabase = "The dataset is not bound to a database";
}  // namespace packet::consts
