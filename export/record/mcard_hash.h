// The digests files are recorded with, by the name the record gives their
// algorithm (export/record/mcard_record.h): XXH3-128 ("xxh128", the default: fast
// enough to cost nothing beside the copy, and checkable with the xxhash
// package's xxh128sum) or SHA-256 ("sha256", for footage handed over as
// evidence; checkable with sha256sum). Digests are written as those tools
// print them: lower-case hex, XXH3-128 in its canonical (big-endian) order.
#ifndef EXPORT_MCARD_HASH_H
#define EXPORT_MCARD_HASH_H

#include <cstddef>
#include <cstdint>
#include <string>

// Whether this version can take digests of algorithm.
bool mcard_hash_known(const std::string &algorithm);

// The digest of len bytes at data. algorithm must be known.
std::string mcard_hash_bytes(const std::string &algorithm, const void *data, size_t len);

// The size and digest of the file open as fd, read from its start on.
// algorithm must be known. Returns 0, or -1 with errno set.
int mcard_hash_fd(int fd, const std::string &algorithm, uint64_t *size, std::string *hex);

#endif  // EXPORT_MCARD_HASH_H
