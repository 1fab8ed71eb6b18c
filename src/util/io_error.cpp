/*
 * Turns errno values and custom kind/message pairs into IoError values and renders them.
 * from_errno fills the code, the kind name from io_kind_name and the system's text, while custom
 * keeps the caller's kind and message with code 0. display and debug choose the OS or the custom
 * layout by os_, so a value's form is fixed when it is built.
 */
#include "util/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "util/text.hpp"

namespace quorvell {

// Several errno values can share one name (EACCES and EPERM both give PermissionDenied); any value
// not listed, 0 included, gives Uncategorized.
std::string io_kind_name(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case ENETDOWN: return "NetworkDown";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EAGAIN: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ELOOP: return "FilesystemLoop";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSPC: return "StorageFull";
        case ESPIPE: return "NotSeekable";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case EDEADLK: return "Deadlock";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case ENAMETOOLONG: return "InvalidFilename";
        case E2BIG: return "ArgumentListTooLong";
        case EINTR: return "Interrupted";
        case ENOSYS: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

IoError IoError::from_errno(int code) {
    IoError e;
    e.os_ = true;
    e.code_ = code;
    e.kind_ = io_kind_name(code);
    char buf[256];
    // strerror_r as called here returns a pointer that may lie in buf or elsewhere; the next line
    // copies the text into message_ before buf goes out of scope.
    const char* text = strerror_r(code, buf, sizeof buf);
    e.message_ = text;
    return e;
}

IoError IoError::custom(std::string kind, std::string message) {
    IoError e;
    e.kind_ = std::move(kind);
    e.message_ = std::move(message);
    return e;
}

std::string IoError::display() const {
    // A custom error shows only its message; its kind appears only in debug().
    if (os_) return fmt::format("{} (os error {})", message_, code_);
    return message_;
}

std::string IoError::debug() const {
    // The doubled braces are fmt's escape for literal braces; the message goes through
    // quote_debug, so quotes and controls inside it come out escaped.
    if (os_) return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, kind_, quote_debug(message_));
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_, quote_debug(message_));
}

}  // namespace quorvell
