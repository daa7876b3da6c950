// zavo2_api: result code texts and the code map from the library's
// internal codes.
#include "zavo2_api.h"

#include "zavo2_int.h"

namespace {

struct code_text_t {
  uint32_t code;
  const char *text;
};

// 0x0D9DB649 has no row: it falls to the default text like any unknown code.
const code_text_t kCodeTexts[] = {
    {0x00000000u, "Success"},
    {0x007BB498u, "Network error"},
    {0x00A8F065u, "General error"},
    {0x00DE7404u, "Multiple concurrent access detected"},
    {0x014BC843u, "Invalid session"},
    {0x014E34CDu, "Out of disk space accessing file"},
    {0x014E7ACAu, "ZAVO out of disk space"},
    {0x06E4BEE8u, "ZAVO out of disk space"},
    {0x0161E59Cu, "Operation timed out."},
    {0x01C164DEu, "ZAVO Input/Output error"},
    {0x023323C4u, "ZAVO Input/Output error"},
    {0x0AA9A7B7u, "ZAVO Input/Output error"},
    {0x026D62D7u, "Out of resources"},
    {0x02D21900u, "Network busy"},
    {0x02E44D64u, "ZAVO version too old"},
    {0x033CA7FBu, "Operation is temporarily unavailable."},
    {0x03570080u, "ZAVO is full"},
    {0x03A03F04u, "Handle is closed."},
    {0x03B89EE8u, "ZAVO version too new"},
    {0x03BDFF60u, "Feature unsupported"},
    {0x03FB942Fu, "ZAVO corrupt"},
    {0x04961EBCu, "Hardware error"},
    {0x056D2D9Fu, "ZAVO not found"},
    {0x057D17F2u, "Attempt to replicate beyond end of file."},
    {0x057F5281u, "Initialization failure"},
    {0x06806CA1u, "File Input/Output error"},
    {0x07203E55u, "File Input/Output error"},
    {0x09724406u, "File Input/Output error"},
    {0x09AEDF10u, "File Input/Output error"},
    {0x0ACF4461u, "File Input/Output error"},
    {0x0E8EBF0Du, "File Input/Output error"},
    {0x06A4AE82u, "Network connection rejected"},
    {0x06CA3268u, "Operation in error"},
    {0x0752D529u, "Data corruption detected"},
    {0x0762569Fu, "Invalid security method"},
    {0x07B500FAu, "Network protocol error"},
    {0x0822435Eu, "Bad directory specification"},
    {0x08262B8Du, "Data in shared memory buffer changed while being stored."},
    {0x088447ABu, "Operation already started"},
    {0x08853DB5u, "Invalid argument"},
    {0x0899674Au, "Previous internal error"},
    {0x093CA3D7u, "Handle is not connected"},
    {0x096AF4ADu, "File changed while being read."},
    {0x096C29ABu, "Invalid network password"},
    {0x09B96A8Au, "Handle is still connected"},
    {0x09D80EF8u, "Error loading dynamically linked library"},
    {0x09E7552Du, "Operation cancelled"},
    {0x0A1C21E6u, "API not initialized"},
    {0x0A6CA85Fu, "Invalid tag format"},
    {0x0ABBFB4Bu, "Already called"},
    {0x0B03481Du, "Handles still allocated"},
    {0x0B315FAFu, "Matched or newly stored BLOB data is corrupt."},
    {0x0B7AB478u, "Location exists"},
    {0x0B81B927u, "Invalid network argument"},
    {0x0C18A87Du, "Hash collision detected"},
    {0x0C59ABCFu, "ZAVO open error"},
    {0x0CCCB381u, "Virtual server disabled"},
    {0x0CFA5328u, "Location not found"},
    {0x0D361465u, "Operation not started"},
    {0x0DA39414u, "Bad settings"},
    {0x0DAB673Fu, "Busy"},
    {0x0DC3899Cu, "Operation currently in use"},
    {0x0E80B2B3u, "BLOB not found"},
    {0x0E89ADA3u, "Bad schema file"},
    {0x0EDDBF1Fu, "Session error"},
    {0x0EF751E4u, "Internal error"},
    {0x0F561F5Cu, "Parsed blocklets lost"},
    {0x0F595427u, "Invalid handle"},
    {0x0F9A52B2u, "API already initialized"},
    {0x0FE07465u, "Out of memory"},
};

struct internal_map_t {
  int32_t internal;
  uint32_t code;
};

const internal_map_t kInternalMap[] = {
    {0, 0},
    {13, 0},
    {1, ZAVO2_E_INTERNAL},
    {10000, ZAVO2_E_INTERNAL},
    {50009, ZAVO2_E_INTERNAL},
    {2, ZAVO2_E_LOCATION_EXISTS},
    {50006, ZAVO2_E_LOCATION_EXISTS},
    {3, ZAVO2_E_LOCATION_NOT_FOUND},
    {50005, ZAVO2_E_LOCATION_NOT_FOUND},
    {4, ZAVO2_E_BAD_DIRECTORY},
    {5, ZAVO2_E_BLOB_NOT_FOUND},
    {6, ZAVO2_E_DATA_CORRUPTION},
    {7, ZAVO2_E_FEATURE_UNSUPPORTED},
    {50008, ZAVO2_E_FEATURE_UNSUPPORTED},
    {8, ZAVO2_E_INVALID_ARGUMENT},
    {50002, ZAVO2_E_INVALID_ARGUMENT},
    {50003, ZAVO2_E_INVALID_ARGUMENT},
    {9, ZAVO2_E_BAD_SETTINGS},
    {10, ZAVO2_E_BAD_SETTINGS},
    {10011, ZAVO2_E_BAD_SETTINGS},
    {10033, ZAVO2_E_BAD_SETTINGS},
    {11, ZAVO2_E_FILE_IO},
    {12, ZAVO2_E_HASH_COLLISION},
    {14, ZAVO2_E_FILE_CHANGED},
    {15, ZAVO2_E_REPLICATE_BEYOND_EOF},
    {16, ZAVO2_E_SHARED_MEMORY_CHANGED},
    {17, ZAVO2_E_TEMPORARILY_UNAVAILABLE},
    {10001, ZAVO2_E_CORRUPT},
    {10002, ZAVO2_E_CONCURRENT_ACCESS},
    {10003, ZAVO2_E_NOT_FOUND},
    {10004, ZAVO2_E_VERSION_TOO_NEW},
    {10005, ZAVO2_E_VERSION_TOO_OLD},
    {10006, ZAVO2_E_OUT_OF_RESOURCES},
    {10009, ZAVO2_E_OUT_OF_RESOURCES},
    {10013, ZAVO2_E_OUT_OF_RESOURCES},
    {50010, ZAVO2_E_OUT_OF_RESOURCES},
    {10007, ZAVO2_E_IO},
    {10008, ZAVO2_E_OUT_OF_MEMORY},
    {10010, ZAVO2_E_SESSION},
    {10012, ZAVO2_E_INVALID_TAG},
    {10018, ZAVO2_E_INVALID_TAG},
    {10014, ZAVO2_E_DISK_FULL},
    {50007, ZAVO2_E_DISK_FULL},
    {10015, ZAVO2_E_FILE_DISK_FULL},
    {10016, ZAVO2_E_FULL},
    {10017, ZAVO2_E_CANCELLED},
    {10019, ZAVO2_E_BUSY},
    {10020, ZAVO2_E_HARDWARE},
    {10021, ZAVO2_E_NETWORK},
    {10029, ZAVO2_E_NETWORK},
    {50004, ZAVO2_E_NETWORK},
    {10022, ZAVO2_E_PROTOCOL},
    {10031, ZAVO2_E_PROTOCOL},
    {10023, ZAVO2_E_NETWORK_BUSY},
    {10024, ZAVO2_E_CONNECTION_REJECTED},
    {10025, ZAVO2_E_VIRTUAL_SERVER_DISABLED},
    {10026, ZAVO2_E_INVALID_NETWORK_ARGUMENT},
    {10027, ZAVO2_E_INVALID_PASSWORD},
    {10028, ZAVO2_E_INVALID_SECURITY_METHOD},
    {10032, ZAVO2_E_TIMED_OUT},
    {50000, ZAVO2_E_GENERAL},
    {50011, ZAVO2_E_GENERAL},
    {50001, ZAVO2_E_DYNAMIC_LIBRARY},
};

}  // namespace

const char *zavo2_error_string(uint32_t code) {
  for (const code_text_t &row : kCodeTexts)
    if (row.code == code) return row.text;
  return "Unknown error";
}

uint32_t zavo2_error_from_internal_code(int32_t internal) {
  for (const internal_map_t &row : kInternalMap)
    if (row.internal == internal) return row.code;
  return ZAVO2_E_UNKNOWN;
}
