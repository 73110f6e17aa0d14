#pragma once

// The control API's names, written once: the server, halvex ctl and the tests use these;
// the page and the README's table follow them.
namespace halvex::api {

// Paths, under kBase. A drive's and an image's paths continue with "/N/..." or "/NAME".
inline constexpr const char* kBase = "/api/v1";
inline constexpr const char* kStatus = "/status";
inline constexpr const char* kDrives = "/drives"; // /drives/N/insert|eject|protect|files
inline constexpr const char* kImages = "/images"; // /images/NAME, /images/NAME/files
inline constexpr const char* kPrinter = "/printer";
inline constexpr const char* kPrinterFlush = "/printer/flush";
inline constexpr const char* kPrinterPdf = "/printer.pdf"; // this run's output as PDF pages
inline constexpr const char* kPort = "/port";
inline constexpr const char* kMachine = "/machine";
inline constexpr const char* kLogging = "/logging";
inline constexpr const char* kLog = "/log";
inline constexpr const char* kEvents = "/events";
inline constexpr const char* kQr = "/qr";
inline constexpr const char* kFetch = "/images/fetch"; // POST; /images/fetch/ID: GET, DELETE
inline constexpr const char* kSets = "/sets";          // /sets/NAME, /sets/NAME/load

// Drive actions: the last part of /drives/N/ACTION.
inline constexpr const char* kInsert = "insert";
inline constexpr const char* kEject = "eject";
inline constexpr const char* kProtect = "protect";
inline constexpr const char* kFiles = "files"; // and /images/NAME/files/FILE, /drives/N/files/FILE
inline constexpr const char* kNext = "next";   // the next image of the drive's sequence
inline constexpr const char* kPrev = "prev";   // the previous one
// A set's action: the last part of /sets/NAME/ACTION.
inline constexpr const char* kLoad = "load";

// Event names of the stream.
inline constexpr const char* kEventStatus = "status";
inline constexpr const char* kEventDrive = "drive";
inline constexpr const char* kEventPort = "port";
inline constexpr const char* kEventStatistics = "statistics";
inline constexpr const char* kEventLog = "log";
inline constexpr const char* kEventPrinter = "printer";
inline constexpr const char* kEventFetch = "fetch"; // {id, bytes, total, state, error?, ...}
inline constexpr const char* kEventSets = "sets";   // {sets: [...]}, as GET /sets

// A fetch's states, in the fetch event and GET /images/fetch/ID.
inline constexpr const char* kFetchRunning = "running";
inline constexpr const char* kFetchDone = "done";
inline constexpr const char* kFetchFailed = "failed";
inline constexpr const char* kFetchCancelled = "cancelled";

// JSON keys of requests and replies.
inline constexpr const char* kError = "error";
inline constexpr const char* kImage = "image";
inline constexpr const char* kOn = "on";
inline constexpr const char* kName = "name";
inline constexpr const char* kImageNames = "images"; // the images a zip upload stored
inline constexpr const char* kFormat = "format";
inline constexpr const char* kSize = "size";
inline constexpr const char* kPending = "pending";
inline constexpr const char* kText = "text";
inline constexpr const char* kLines = "lines";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kUrl = "url";
inline constexpr const char* kSvg = "svg";
inline constexpr const char* kId = "id";
inline constexpr const char* kBytes = "bytes";
inline constexpr const char* kTotal = "total";
inline constexpr const char* kState = "state";
inline constexpr const char* kDrive = "drive";
inline constexpr const char* kInsertDrive = "insert"; // POST /images/fetch: the drive to fill
// Disk sets: {"name", "drives": {"0": [IMAGE, ...], ...}, "missing": [IMAGE, ...]}; a PUT
// with {"current": true} saves what the drives hold. A load's reply adds "inserted"
// ({"N": IMAGE}), "failed" ([{"drive", "image", "error"}]) and the four drive objects.
// A drive object's "sequence": {"set", "position" (from 1), "count", "images"} or null.
inline constexpr const char* kSetDrives = "drives";
inline constexpr const char* kMissing = "missing";
inline constexpr const char* kCurrent = "current";
inline constexpr const char* kOutside = "outside"; // drives left out of a saved set
inline constexpr const char* kInserted = "inserted";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kSequence = "sequence";
inline constexpr const char* kSet = "set";
inline constexpr const char* kPosition = "position";
inline constexpr const char* kCount = "count";
inline constexpr const char* kSetList = "sets"; // the sets event's list

// Query: PUT /images/NAME?replace=1 replaces an image of that name (and a file of that
// name on a disk, PUT /images/NAME/files/FILE?replace=1).
inline constexpr const char* kReplace = "replace";
// Query: GET /printer.pdf?from=last gives the last flush alone.
inline constexpr const char* kFrom = "from";
inline constexpr const char* kFromLast = "last";

// A file on a disk. GET ?text=1: the file as text for people. PUT ?type=T&ascii=0|1: the
// kind it is stored as. The reply's JSON: {"name", "size", "type", "ascii", "free"}; a
// directory's: {"directory", "files"}.
inline constexpr const char* kAsText = "text";
inline constexpr const char* kFileType = "type";
inline constexpr const char* kAscii = "ascii";
inline constexpr const char* kFree = "free";
inline constexpr const char* kDirectory = "directory";
// The kinds of a Disk BASIC file as the API names them, by the directory's type byte.
inline constexpr const char* kFileTypes[] = {"basic", "data", "ml", "text"};

} // namespace halvex::api
