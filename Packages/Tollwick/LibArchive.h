/*
 * Declares a table of libarchive function pointers whose members all come from one macro list. The
 * struct expands that list to declare a pointer for each entry, and get() expands the same list to
 * look each one up, so the two cannot drift apart and a new function needs just one new line.
 * Callers obtain the table through get(), read failure first and then call through the members.
 * After a failed load the pointers are null, so a call made without that check would go through a
 * null pointer. The libarchive headers supply declarations here; the functions themselves are
 * reached at run time.
 */
#pragma once

#include <QString>

#include <archive.h>
#include <archive_entry.h>

namespace velmora::tollwick {

// The libarchive functions the updater uses.
#define VELMORA_LIBARCHIVE_FUNCTIONS(X)                                                                      \
    X(entry_filetype)                                                                                        \
    X(entry_free)                                                                                            \
    X(entry_hardlink)                                                                                        \
    X(entry_mode)                                                                                            \
    X(entry_new)                                                                                             \
    X(entry_pathname)                                                                                        \
    X(entry_set_filetype)                                                                                    \
    X(entry_set_hardlink)                                                                                    \
    X(entry_set_mtime)                                                                                       \
    X(entry_set_pathname)                                                                                    \
    X(entry_set_perm)                                                                                        \
    X(entry_set_rdev)                                                                                        \
    X(entry_set_size)                                                                                        \
    X(entry_set_symlink)                                                                                     \
    X(entry_size)                                                                                            \
    X(entry_size_is_set)                                                                                     \
    X(entry_symlink)                                                                                         \
    X(error_string)                                                                                          \
    X(read_data)                                                                                             \
    X(read_free)                                                                                             \
    X(read_new)                                                                                              \
    X(read_next_header)                                                                                      \
    X(read_open_filename)                                                                                    \
    X(read_support_filter_bzip2)                                                                             \
    X(read_support_filter_gzip)                                                                              \
    X(read_support_filter_xz)                                                                                \
    X(read_support_format_gnutar)                                                                            \
    X(read_support_format_tar)                                                                               \
    X(read_support_format_zip)                                                                               \
    X(write_add_filter_gzip)                                                                                 \
    X(write_add_filter_xz)                                                                                   \
    X(write_close)                                                                                           \
    X(write_data)                                                                                            \
    X(write_free)                                                                                            \
    X(write_header)                                                                                          \
    X(write_new)                                                                                             \
    X(write_open2)                                                                                           \
    X(write_set_bytes_in_last_block)                                                                         \
    X(write_set_filter_option)                                                                               \
    X(write_set_format_pax_restricted)                                                                       \
    X(write_set_format_zip)

// libarchive, loaded when the updater first reads or writes an archive rather than with the program:
// it and the compression and XML libraries behind it are needed only while an update is installed.
// `name` stands for archive_name.
struct LibArchive {
// Each list entry becomes one pointer member whose type is taken from the libarchive header:
// X(read_new) turns into decltype(&archive_read_new) read_new = nullptr, and X(entry_size) yields
// a member entry_size with the type of archive_entry_size. The operand of decltype is not
// evaluated, so naming the function here creates no reference for the linker to satisfy, and this
// table adds no link-time dependency on the library. A misspelt entry, or one that the installed
// header does not declare, stops the build here instead of failing at run time.
#define VELMORA_LIBARCHIVE_MEMBER(name) decltype(&archive_##name) name = nullptr;
    // The null defaults matter to get(): when loading fails it assigns a fresh LibArchive() over a
    // partly filled table, which sets these members back to null. The order of the entries fixes
    // only the order of the members and of the lookups. The helper macro is undefined right after
    // use so that its name does not reach the files that include this header.
    VELMORA_LIBARCHIVE_FUNCTIONS(VELMORA_LIBARCHIVE_MEMBER)
#undef VELMORA_LIBARCHIVE_MEMBER

    // Why the library could not be used; empty when it can.
    QString failure;

    // Loads it on the first call (from any thread); later calls answer the same table.
    static const LibArchive& get();
};

} // namespace velmora::tollwick
