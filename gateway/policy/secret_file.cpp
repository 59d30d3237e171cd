/*
 * Opens the file, checks its type and mode through the open descriptor, reads it into a bounded
 * buffer, trims one line end, then judges the text before handing it to a Secret. An empty *reason
 * is the success mark throughout: it is cleared first, and each failure fills it.
 */
#include "gateway/policy/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace larkpost {

bool ReadSecretFile(std::string_view setting, const std::string& path, size_t maxBytes,
                    Secret* secret, std::string* reason) {
    reason->clear();
    const std::string prefix = std::string(setting) + " " + path + ": ";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *reason = prefix + "cannot open it: " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    // fstat asks about the descriptor, not the path, so the file checked is the file read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        *reason = prefix + "not a regular file";
        return false;
    }
    // Mode 0640 leaves 0040 after the mask and is refused; 0600 leaves nothing and passes.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        *reason = prefix + "others than its owner may read it (mode " + mode +
                  "); make it readable by its owner alone (chmod 600)";
        return false;
    }
    // Read into memory that is wiped whatever happens, with room for the
    // secret, its line end and one byte more, which tells a file too long.
    std::vector<char> buffer(maxBytes + 3);
    size_t size = 0;
    bool failed = false;
    while (size < buffer.size()) {
        const ssize_t got = read(fd, buffer.data() + size, buffer.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        size += static_cast<size_t>(got);
    }
    // Saved before close, which may overwrite errno.
    const int readErrno = errno;
    close(fd);
    std::string_view text(buffer.data(), size);
    // "pw\r\n" becomes "pw"; a lone '\r' at the end stays and is refused below.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    if (failed) {
        *reason = prefix + "cannot read it: " + std::strerror(readErrno);
    } else if (size == buffer.size() || text.size() > maxBytes) {
        *reason = prefix + "longer than " + std::to_string(maxBytes) + " bytes";
    } else if (text.empty()) {
        *reason = prefix + "holds no " + (setting == "auth-password-file" ? "password" : "secret");
    } else if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        *reason = prefix + "holds a line break or a zero byte inside the " +
                  (setting == "auth-password-file" ? "password" : "secret");
    } else {
        *secret = Secret(text);
    }
    // The Secret must be made before this, since `text` points into the buffer.
    explicit_bzero(buffer.data(), buffer.size());
    return reason->empty();
}

}  // namespace larkpost
