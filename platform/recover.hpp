#pragma once
// What a whole save of a file ends of the writes in place of it that were cut short before.
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::recover {

// The records of earlier writes in place of the file open as `before` (its real path `file`) that
// speak of it as it is before a whole save: judged before the save, ended after it.
class LeftBehind {
public:
    LeftBehind(const OpenedFile& before, const std::filesystem::path& file, const std::filesystem::path& own) noexcept;
    ~LeftBehind();
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;

    // Once the file's new bytes are safe: those records go, and their copies too unless the user was
    // told of one or it changed since it was made (then it is hers and stays). A copy of a write
    // still running, and anything of another file (one those records do not speak of), stay; such
    // a record is told the `saved` bytes are not what it speaks of. Best effort.
    void end(const OpenedFile& before, std::string_view saved) noexcept;

private:
    struct Found;
    std::unique_ptr<Found> judged_;
};

}  // namespace platform::recover
