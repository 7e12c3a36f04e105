// The native core opened by name from the test program's folder, as the application opens it
// (libostreldesk_core.so here, ostreldesk_core.dll on Windows), with every entry point bound by
// name. One source for both builds; the tests need nothing else of the core.
#pragma once

#include "ostreldesk_core.h"

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace ostrel::test {

// One list feeds both the slot declarations and the binding, so a name added here gets a typed
// pointer and a lookup together. The core's header must declare the function with the ostreldesk_
// prefix, because the slot takes its type from that declaration.
#define OD_CORE_ENTRIES(X)                                                                         \
    X(display_count) X(desktop_access) X(capture_rgba_display) X(display_changed_area)             \
    X(display_change_descriptor)                                                                   \
    X(capture_encode_display) X(mouse_move_display) X(mouse_click) X(mouse_button)                 \
    X(mouse_scroll) X(key_event) X(input_text) X(minimize_app_window) X(restore_app_window)        \
    X(protect_secret) X(unprotect_secret) X(secret_protection_kind) X(video_encoder_create)        \
    X(video_encoder_create_capped) X(video_encoder_encode) X(video_encoder_request_keyframe)       \
    X(video_encoder_destroy) X(video_decoder_create_with_header) X(video_decoder_decode)           \
    X(video_decoder_decode_into) X(video_decoder_decode_into_bgrx) X(video_decoder_destroy)        \
    X(frame_free) X(bytes_free) X(local_id) X(temporary_password) X(core_version)                  \
    X(protocol_version)

struct CoreLibrary {
// decltype does not evaluate its operand, so naming the function here makes no link-time reference
// to the core.
#define OD_CORE_SLOT(name) decltype(&ostreldesk_##name) name = nullptr;
    OD_CORE_ENTRIES(OD_CORE_SLOT)
#undef OD_CORE_SLOT

    // Loaded once for the process; throws std::runtime_error naming what is missing.
    static const CoreLibrary &get()
    {
        // Threads that race here still run load() once. If load() throws, the static stays
        // uninitialised and the next call tries again.
        static const CoreLibrary library = load();
        return library;
    }

private:
    static CoreLibrary load()
    {
        CoreLibrary core;
#if defined(_WIN32)
        wchar_t self[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
        // A result equal to MAX_PATH means the path was cut short, so it is refused like a
        // failure.
        if (length == 0 || length == MAX_PATH)
            throw std::runtime_error("cannot find the test program's folder");
        std::wstring path(self, length);
        // The + 1 keeps the separator. Without one, npos + 1 wraps to 0 and the bare file name is
        // left.
        path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"ostreldesk_core.dll";
        HMODULE library = LoadLibraryW(path.c_str());
        if (!library)
            throw std::runtime_error("cannot load ostreldesk_core.dll: error " +
                                     std::to_string(GetLastError()));
        const auto lookup = [&](const char *name) {
            return reinterpret_cast<void *>(GetProcAddress(library, name));
        };
#else
        char self[4096] = {};
        // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            throw std::runtime_error("cannot find the test program's folder");
        std::string path(self);
        path = path.substr(0, path.rfind('/') + 1) + "libostreldesk_core.so";
        // RTLD_NOW makes unresolved symbols fail here, not at a later call. The handle is never
        // closed, so the bound pointers stay usable.
        void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library)
            throw std::runtime_error(std::string("cannot load the core: ") + dlerror());
        const auto lookup = [&](const char *name) { return dlsym(library, name); };
#endif
// The first name that cannot be found ends the load, so callers of get() never see a null slot.
#define OD_CORE_BIND(name)                                                                         \
    core.name = reinterpret_cast<decltype(core.name)>(lookup("ostreldesk_" #name));                \
    if (!core.name)                                                                                \
        throw std::runtime_error("the core lacks ostreldesk_" #name);
        OD_CORE_ENTRIES(OD_CORE_BIND)
#undef OD_CORE_BIND
        return core;
    }
};

} // namespace ostrel::test
