// The user's and the program's folders, and the file a path names.
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

// The longest chain of links followed, as the system itself follows them.
constexpr int MAX_LINK_HOPS = 40;

// Gives nullopt only when the variable is unset; a variable set to nothing gives an empty string.
std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

// Prefers a non-empty HOME, then the password database's entry for the real user, and falls back
// to "/".
fs::path home_dir() {
    if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path("/");
}

fs::path program_dir() {
    std::error_code ec;
    // When the link cannot be read, the current folder stands in for the executable's folder.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// Canonicalises the folder each round and then follows only the last name, so a path whose final
// file does not exist yet still resolves.
fs::path resolve_links(const fs::path& path) {
    fs::path p = path;
    for (int hops = 0;; ++hops) {
        const fs::path name = p.filename();
        std::error_code ec;
        if (name.empty() || name == "." || name == "..") {
            fs::path whole = fs::canonical(p, ec);
            return ec ? p : whole;
        }
        const fs::path folder = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
        // No such folder: whatever is done with the path fails there, as it should.
        if (ec) return p;
        p = folder / name;
        struct stat st {};
        // A missing final file, or one that is no link, ends the walk.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == MAX_LINK_HOPS) fileio::fail("cannot follow links", path, ELOOP);
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) fileio::fail("cannot follow links", p, ec.value());
        // A relative target is read from the link's own folder.
        p = next.is_absolute() ? next : folder / next;
    }
}

void make_folders(const fs::path& folder, mode_t mode) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fileio::fail("cannot make folder", folder, ENOTDIR);
        return;
    }
    // Parents come first; stopping when parent equals itself ends the recursion at the root.
    if (folder.has_parent_path() && folder.parent_path() != folder) make_folders(folder.parent_path(), 0755);
    // EEXIST is accepted, so a folder made meanwhile by another process is not an error.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) fileio::fail("cannot make folder", folder, errno);
    fileio::sync_folder(folder.parent_path());
}

}  // namespace platform
