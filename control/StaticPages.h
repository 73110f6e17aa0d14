#pragma once

#include "control/HttpMessage.h"

#include <map>
#include <optional>
#include <string>

namespace halvex {

// The control page's files (":/web/"), read once at start: they hold no secret and are
// served without the key. The page takes the key from its address's fragment.
class StaticPages final {
public:
    StaticPages();
    // The file for a path ("/" is the page itself); nullopt when there is none.
    std::optional<HttpReply> find(const std::string& path) const;

private:
    struct File {
        std::string type;
        std::string bytes;
    };
    std::map<std::string, File> files_;
};

} // namespace halvex
