// The files of the backup directory, written once for every reader and
// writer: day files of LDIF change records, dated backup folders of three
// archives and their manifest.
//
// Day file "backup_<dd-mm-yyyy>.ldif": change records (RFC 2849), each
// preceded by CR LF and opened by two comment lines, "# Time: <HH:MM:SSpm>"
// (the time of day) and "# Instant: <seconds since 1970 UTC>.<milliseconds>"
// (what a point-in-time restore orders and selects the records by).
//
// Backup folder "<dd-mon-yy (HR.MM.SSpm)>": kBinsArchive, kSchemaArchive,
// kLdifArchive and kManifestFile, whose lines are
// "<archive name> <size in bytes> <SHA-256, 64 lower-case hex digits>", then a
// last line "instant <seconds since 1970 UTC>" of the moment of the backup.
#pragma once

namespace kestrune::exchange::backup {

inline constexpr const char* kDayFilePrefix = "backup_";
inline constexpr const char* kDayFileDatePattern = "dd-mm-yyyy";
inline constexpr const char* kDayFileExtension = ".ldif";
inline constexpr const char* kDayFileGlob = "*.ldif";
inline constexpr const char* kRecordSeparator = "\r\n";
inline constexpr const char* kTimeComment = "Time: ";
inline constexpr const char* kTimeCommentPattern = "HH:MM:SSpm";
inline constexpr const char* kInstantComment = "Instant: ";

inline constexpr const char* kFolderPattern = "dd-mon-yy (HR.MM.SSpm)";
// What a backup folder's name looks like (wildcards).
inline constexpr const char* kFolderGlob = "*-*-*(*.*.*)";
inline constexpr const char* kBinsArchive = "bins.compress";
inline constexpr const char* kSchemaArchive = "schema.compress";
inline constexpr const char* kLdifArchive = "ldif.compress";
inline constexpr const char* kManifestFile = "manifest";
inline constexpr const char* kManifestInstant = "instant";
inline constexpr const char* kArchives[] = {kBinsArchive, kSchemaArchive, kLdifArchive};

// Below the work area.
inline constexpr const char* kBinsDirectory = "bins";
inline constexpr const char* kSchemaDirectory = "schema";

}  // namespace kestrune::exchange::backup
