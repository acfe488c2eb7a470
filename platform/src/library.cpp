// Library loading with dlopen and the mapping of Windows-era library names.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {
namespace {

// Only the text is lowercased in EndsWith, so each suffix here must be written in lowercase;
// ".dll" is matched in any case, ".so" exactly.
constexpr std::string_view kWindowsSuffix = ".dll";
constexpr std::string_view kSharedSuffix = ".so";
constexpr std::string_view kSharedPrefix = "lib";

// An address inside this module: as the platform library is static and hidden, it lies in the
// library or program that linked it, which is the one whose code calls Library::Open.
const char kModuleAnchor = 0;

// A text shorter than the suffix never matches, so an empty text matches only an empty suffix.
bool EndsWith(std::string_view text, std::string_view suffix, bool ignoreCase) {
    if (text.size() < suffix.size()) {
        return false;
    }
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = tail[i];
        if (ignoreCase && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != suffix[i]) {
            return false;
        }
    }
    return true;
}

std::string ExecutablePath() {
    char path[PATH_MAX];
    // readlink does not terminate the buffer, so the string is built from the returned length; on
    // failure or an empty result the path is empty.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Example: "RS232.DLL" drops ".DLL" to stem "RS232", lowercased to "rs232", giving "librs232.so";
// "libfoo.so" is returned unchanged.
std::string MapLibraryFileName(const std::string& name) {
    if (EndsWith(name, kSharedSuffix, false)) {
        return name;
    }
    std::string stem = name;
    if (EndsWith(stem, kWindowsSuffix, true)) {
        stem.resize(stem.size() - kWindowsSuffix.size());
    }
    if (stem.empty()) {
        return {};
    }
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return std::string(kSharedPrefix) + stem + std::string(kSharedSuffix);
}

std::string ModuleFolder(const void* address) {
    if (address == nullptr) {
        return {};
    }
    Dl_info info{};
    link_map* map = nullptr;
    // RTLD_DL_LINKMAP makes dladdr1 also fill in the link map entry of the module that holds the
    // address; zero means no module holds it.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return {};
    }
    std::string file;
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        file = map->l_name;
    } else {
        // The program itself has no name in the link map (dladdr would give argv[0]).
        file = ExecutablePath();
    }
    // A relative name is resolved against the working folder at the time of this call; if realpath
    // fails the file becomes empty and the folder lookup below gives an empty result.
    if (!file.empty() && file.front() != '/') {
        // Loaded by a relative path: resolve against the working folder now.
        char* resolved = realpath(file.c_str(), nullptr);
        file = resolved != nullptr ? std::string(resolved) : std::string();
        std::free(resolved);
    }
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    return file.substr(0, slash);
}

Library::~Library() {
    Close();
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        // The library this object holds is unloaded before it takes over the other's handle; the
        // other is left closed.
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool Library::Open(const std::string& name, const void* besideOf) {
    // Closing first means a failed Open leaves nothing loaded, and Error() then tells why.
    Close();
    error_.clear();
    std::string path;
    if (name.find('/') != std::string::npos) {
        path = name;
    } else {
        const std::string file = MapLibraryFileName(name);
        if (file.empty()) {
            error_ = "no library name given";
            return false;
        }
        // Without besideOf the anchor's address picks the module that linked this static library.
        const std::string folder = ModuleFolder(besideOf != nullptr ? besideOf : &kModuleAnchor);
        if (folder.empty()) {
            error_ = "cannot find the folder to load " + file + " from";
            return false;
        }
        path = folder + '/' + file;
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        // dlerror gives the loader's reason; the fallback text covers a null reply.
        error_ = why != nullptr ? std::string(why) : "cannot load " + path;
        return false;
    }
    return true;
}

void Library::Close() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void* Library::Symbol(const char* symbol) const {
    // A null name is answered with null rather than passed to dlsym.
    if (handle_ == nullptr || symbol == nullptr) {
        return nullptr;
    }
    return dlsym(handle_, symbol);
}

}  // namespace kinetra::platform
