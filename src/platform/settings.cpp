#include "platform/settings.h"

std::string dump_dir = kDefaultDumpDir;
uint32_t max_count = 10;
uint64_t max_use_bytes = 0;
uint64_t keep_free_bytes = 0;
int compress_level = 0;
