// A file system in memory for the rules' tests: files, folders in a file's place, and failures on demand.
#pragma once

#include "platform/core/files.h"

#include <map>
#include <set>
#include <string>

// Names are kept as given; FullPath puts them under kFolder. Failures carry
// POSIX numbers and the C locale's texts, which the messages quote.
class FakeFiles final : public platform::FileSystem {
public:
    static constexpr char kFolder[] = "/home/user";
    static constexpr int kNoEntry = 2;
    static constexpr int kDenied = 13;
    static constexpr int kIsFolder = 21;
    static constexpr int kNoSpace = 28;

    std::map<std::string, std::string> files;
    std::set<std::string> folders; // a folder in the place of a file
    std::set<std::string> unreadable; // exists, may not be read
    int failWrites = 0; // this failure for every save, when non-zero
    int writes = 0; // saves that replaced a file

    std::string FullPath(std::string_view name) const override
    {
        return std::string(kFolder) + "/" + std::string(name);
    }

    std::optional<std::string> ReadAll(std::string_view name, platform::FileFailure& failure) const override
    {
        const std::string key(name);
        if (folders.count(key))
            return Fail(failure, kIsFolder);
        if (unreadable.count(key))
            return Fail(failure, kDenied);
        const auto it = files.find(key);
        if (it == files.end())
            return Fail(failure, kNoEntry);
        return it->second;
    }

    bool WriteAtomically(std::string_view name, std::string_view bytes, platform::FileFailure& failure) override
    {
        const std::string key(name);
        const int code = folders.count(key) ? kIsFolder : failWrites;
        if (code != 0) {
            Fail(failure, code);
            return false;
        }
        files[key] = std::string(bytes);
        ++writes;
        return true;
    }

    std::string ErrorText(int code) const override
    {
        switch (code) {
        case kNoEntry:
            return "No such file or directory";
        case kDenied:
            return "Permission denied";
        case kIsFolder:
            return "Is a directory";
        case kNoSpace:
            return "No space left on device";
        default:
            return "Unknown error " + std::to_string(code);
        }
    }

private:
    static std::nullopt_t Fail(platform::FileFailure& failure, int code)
    {
        failure = { code, code == kNoEntry };
        return std::nullopt;
    }
};
