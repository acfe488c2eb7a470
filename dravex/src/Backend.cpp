/*
 * Keeps one process-wide table of loaded back-end libraries, keyed by small int handles and
 * guarded by a single mutex. Loading converts the UTF-16 path to UTF-8, opens the module and
 * stores it under the next handle. Lookups hand out shared pointers to the entry. Freeing removes
 * the entry, and the module unloads only when the last shared pointer is released.
 */
#include "Backend.h"

#include <map>
#include <utility>

#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex {
namespace {

// The library table. Never destroyed: channel threads may still hold libraries at process exit.
struct LibraryTable {
    std::mutex lock;
    std::map<int, std::shared_ptr<BackendLibrary>> loaded;
    // Handles start at 1 and only grow, so 0 stays the failure value of LoadBackendLibrary and a
    // freed handle is not given out again.
    int counter = 0;
};

LibraryTable& Libraries() {
    static LibraryTable* table = new LibraryTable;
    return *table;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its range. For example, U+20AC is below
// 0x10000 and gives E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// An address inside this library, so that bare names resolve beside it.
const char kAnchor = 0;

}  // namespace

BackendLibrary::BackendLibrary(int handle, int libraryType, platform::Library library)
    : handle_(handle), type_(libraryType), library_(std::move(library)) {}

bool Utf16ToUtf8(const char16_t* text, std::string* out) {
    out->clear();
    // Stops at the first NUL. A high surrogate needs a low one next; at the end of the text that
    // next unit is the NUL, which fails the test. For example, D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    for (const char16_t* p = text; *p != u'\0'; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            const char32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        AppendUtf8(c, out);
    }
    return true;
}

int LoadBackendLibrary(const char16_t* path, int libraryType) {
    std::string name;
    // A null, ill-formed or empty path returns 0 before the table is touched.
    if (path == nullptr || !Utf16ToUtf8(path, &name) || name.empty()) {
        return 0;
    }
    platform::Library library;
    if (!library.Open(name, &kAnchor)) {
        return 0;
    }
    LibraryTable& table = Libraries();
    std::lock_guard guard(table.lock);
    // The handle is taken and the entry inserted under the same lock, so concurrent loads get
    // distinct handles.
    const int handle = ++table.counter;
    table.loaded.emplace(handle, std::make_shared<BackendLibrary>(handle, libraryType, std::move(library)));
    return handle;
}

std::shared_ptr<BackendLibrary> FindBackendLibrary(int handle) {
    LibraryTable& table = Libraries();
    std::lock_guard guard(table.lock);
    const auto it = table.loaded.find(handle);
    return it == table.loaded.end() ? nullptr : it->second;
}

int FreeBackendLibrary(int handle) {
    std::shared_ptr<BackendLibrary> library;
    LibraryTable& table = Libraries();
    {
        std::lock_guard guard(table.lock);
        const auto it = table.loaded.find(handle);
        if (it == table.loaded.end()) {
            return DRX_ERR_FREE_LIBRARY;
        }
        // The entry is moved out under the lock and released after it, so a module unload never
        // runs while the table is locked.
        library = std::move(it->second);
        table.loaded.erase(it);
    }
    // Unloads here unless a call or a channel thread still holds it; then its last user does.
    library.reset();
    return DRX_OK;
}

}  // namespace kinetra::dravex
