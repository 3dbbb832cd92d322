/*
 * Converts between a list of entries and the bytes of a text file, and wraps both directions in
 * file calls. LoadFromFile reads the whole file before Parse splits it; SaveToFile serializes the
 * whole list before the file is touched. A failed call becomes an exception carrying the system's
 * code and the missing flag.
 */
#include "platform/core/stringlist.h"

#include "platform/core/errors.h"
#include "platform/core/files.h"

namespace stringlist {

std::vector<std::string> Parse(std::string_view bytes)
{
    const std::size_t nul = bytes.find('\0');
    const std::size_t end = nul == std::string_view::npos ? bytes.size() : nul;
    std::vector<std::string> entries;
    // Room for every entry at once: a big book would otherwise move its
    // entries on every growth of the list.
    std::size_t breaks = 1;
    // An upper bound, as CR LF counts twice: "a\r\nb" has two break bytes, so room for three
    // entries is reserved and two are used.
    for (std::size_t i = 0; i < end; ++i)
        breaks += bytes[i] == '\n' || bytes[i] == '\r';
    entries.reserve(breaks);
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < end) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            entries.emplace_back(bytes.substr(start, i - start));
            // Only CR LF is one line end; LF CR is two.
            i += (c == '\r' && i + 1 < end && bytes[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // start equals end when the text is empty or finishes with a line end, so "a\r\n" gives one
    // entry, while "a\r\n\r\n" gives "a" and an empty one.
    if (start < end)
        entries.emplace_back(bytes.substr(start, end - start));
    return entries;
}

std::string Serialize(const std::vector<std::string>& entries)
{
    std::size_t size = 0;
    for (const std::string& entry : entries)
        size += entry.size() + 2;
    std::string bytes;
    bytes.reserve(size);
    for (const std::string& entry : entries) {
        bytes += entry;
        bytes += "\r\n";
    }
    return bytes;
}

std::vector<std::string> LoadFromFile(const platform::FileSystem& files, std::string_view fileName)
{
    platform::FileFailure failure;
    const std::optional<std::string> bytes = files.ReadAll(fileName, failure);
    if (!bytes) {
        throw EFOpenError("Cannot open file \"" + files.FullPath(fileName) + "\". " + files.ErrorText(failure.code),
            failure.code, failure.missing);
    }
    return Parse(*bytes);
}

void SaveToFile(platform::FileSystem& files, std::string_view fileName, const std::vector<std::string>& entries)
{
    platform::FileFailure failure;
    if (!files.WriteAtomically(fileName, Serialize(entries), failure)) {
        throw EFCreateError("Cannot create file \"" + files.FullPath(fileName) + "\". " + files.ErrorText(failure.code),
            failure.code, failure.missing);
    }
}

} // namespace stringlist
