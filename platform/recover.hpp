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
    LeftBehind(const OpenedFile& before, const std::filesystem::path& file, const KeptFolder& kept) noexcept;
    ~LeftBehind();
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;

    // Once the file's new bytes are safe: those records go, and their copies too where the file
    // held that write's new or old bytes or what it left, unless the user was told of the copy or
    // it changed since it was made (then it is hers and stays), also where the program's folder
    // refused the mark that notes she was told. A copy of a write still running, and anything of
    // another file (one those records do not speak of: a twin stick's, or one saved whole since),
    // stay. Best effort.
    void end(const OpenedFile& before) noexcept;

private:
    struct Found;
    std::unique_ptr<Found> judged_;
};

}  // namespace platform::recover
