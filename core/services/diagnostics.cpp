#include "core/services/diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dovrel::services::diagnostics {
namespace {

// The policy lives in separate atomics so that a fatal-signal handler can
// read it without a lock; a reader racing a writer may see a mix of the old
// and the new policy, which only matters for a moment.
struct PolicySlot {
    std::atomic<log::Level> min_level{log::Level::warn};
    std::atomic<std::uint32_t> max_depth{64};
    std::atomic<std::uint64_t> max_event_bytes{524'288};
    std::atomic<std::uint32_t> max_text_bytes{8'192};
    std::atomic<bool> developer_mode{false};
};

PolicySlot& policy_slot() {
    static PolicySlot slot;
    return slot;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ident_char(char c) { return is_word_char(c) || c == '-'; }

// Characters that end a user name inside a path.
bool ends_path_name(char c) {
    static constexpr std::string_view stops = "/\\ \t\r\n\"'`:;,()[]{}<>|&=";
    return stops.find(c) != std::string_view::npos;
}

// Characters that end a secret value in free text.
bool ends_value(char c) {
    static constexpr std::string_view stops = " \t\r\n\"'`,;&)]}>";
    return stops.find(c) != std::string_view::npos;
}

bool is_token_char(char c) { return is_ident_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (lower(text[at + k]) != prefix[k]) return false;
    }
    return true;
}

std::string normalised_key(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
        out += lower(c);
    }
    return out;
}

bool ends_with_token(std::string_view ident) {
    static constexpr std::string_view token = "token";
    return ident.size() >= token.size() && starts_with_nocase(ident, ident.size() - token.size(), token);
}

bool secret_key(std::string_view key, bool in_text) {
    const std::string k = normalised_key(key);
    if (k.empty()) return false;
    static constexpr std::array<std::string_view, 13> exact = {
        "authorization", "proxyauthorization", "cookie",     "setcookie", "privatekey", "passphrase", "credential",
        "credentials",   "pwd",                "key",        "auth",      "pass",       "xapikey"};
    static constexpr std::array<std::string_view, 10> endings = {
        "token", "secret", "password", "passwd", "apikey", "privatekey", "accesskey", "secretkey", "sessionkey",
        "encryptionkey"};
    for (auto e : exact) {
        // Bare "key" and "auth" are too common in prose to redact what follows.
        if (in_text && (e == "key" || e == "auth" || e == "pass")) continue;
        if (k == e) return true;
    }
    for (auto e : endings) {
        if (k.size() >= e.size() && k.compare(k.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

// Access tokens recognisable by their form alone.
constexpr std::array<std::string_view, 13> token_prefixes = {
    "github_pat_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-", "sk-"};
constexpr std::size_t min_token_body = 16;

class TextRedactor {
public:
    TextRedactor(std::string_view text, std::string_view home) : text_(text), home_(home) {
        while (home_.size() > 1 && home_.back() == '/') home_.remove_suffix(1);
        if (home_ == "/") home_ = {};
    }

    std::string run() {
        out_.reserve(text_.size());
        while (i_ < text_.size()) {
            if (home() || user_directory() || url_password()) continue;
            if (word_start() && (bearer() || known_token() || assignment())) continue;
            out_ += text_[i_++];
        }
        return std::move(out_);
    }

private:
    bool word_start() const { return (i_ == 0 || !is_word_char(text_[i_ - 1])) && is_word_char(text_[i_]); }

    bool home() {
        if (home_.empty() || text_.compare(i_, home_.size(), home_) != 0) return false;
        std::size_t end = i_ + home_.size();
        if (end < text_.size() && !ends_path_name(text_[end])) return false;
        out_ += redacted_home;
        i_ = end;
        return true;
    }

    bool user_directory() {
        for (std::string_view prefix : {std::string_view("/Users/"), std::string_view("/home/")}) {
            if (text_.compare(i_, prefix.size(), prefix) != 0) continue;
            std::size_t end = i_ + prefix.size();
            while (end < text_.size() && !ends_path_name(text_[end])) ++end;
            if (end == i_ + prefix.size()) return false;  // no name, or already "<redacted>"
            out_ += prefix;
            out_ += redacted_user;
            i_ = end;
            return true;
        }
        return false;
    }

    // "scheme://user:password@host" keeps the user and hides the password.
    bool url_password() {
        if (text_.compare(i_, 3, "://") != 0) return false;
        std::size_t start = i_ + 3;
        std::size_t end = start;
        std::size_t colon = std::string_view::npos;
        while (end < text_.size() && text_[end] != '@' && text_[end] != '/' && !ends_value(text_[end])) {
            if (text_[end] == ':' && colon == std::string_view::npos) colon = end;
            ++end;
        }
        if (end >= text_.size() || text_[end] != '@' || colon == std::string_view::npos) return false;
        out_ += text_.substr(i_, colon + 1 - i_);
        out_ += redacted_secret;
        out_ += '@';
        i_ = end + 1;
        return true;
    }

    // "Bearer <token>" (any case) keeps the scheme word.
    bool bearer() {
        static constexpr std::string_view scheme = "bearer";
        if (!starts_with_nocase(text_, i_, scheme)) return false;
        std::size_t at = i_ + scheme.size();
        std::size_t token = at;
        while (token < text_.size() && text_[token] == ' ') ++token;
        if (token == at) return false;
        std::size_t end = token;
        while (end < text_.size() && is_token_char(text_[end])) ++end;
        if (end == token) return false;
        out_ += text_.substr(i_, token - i_);
        out_ += redacted_secret;
        i_ = end;
        return true;
    }

    bool known_token() {
        for (auto prefix : token_prefixes) {
            if (text_.compare(i_, prefix.size(), prefix) != 0) continue;
            std::size_t end = i_ + prefix.size();
            while (end < text_.size() && is_ident_char(text_[end])) ++end;
            if (end - i_ - prefix.size() < min_token_body) return false;
            out_ += redacted_secret;
            i_ = end;
            return true;
        }
        return false;
    }

    // `password=hunter2`, `"token": "abc"`, `Authorization: Basic abc`.
    bool assignment() {
        std::size_t end = i_;
        while (end < text_.size() && is_ident_char(text_[end])) ++end;
        std::string_view ident = text_.substr(i_, end - i_);
        std::size_t at = end;
        const bool quoted = i_ > 0 && at < text_.size() && (text_[at] == '"' || text_[at] == '\'') &&
                            text_[i_ - 1] == text_[at];
        if (quoted) ++at;
        while (at < text_.size() && text_[at] == ' ') ++at;
        // "name: value" counts unless a bare name ends in "token", which reads
        // as prose ("unexpected token: }") more often than as a secret.
        const bool separator = at < text_.size() &&
                               (text_[at] == '=' || (text_[at] == ':' && (quoted || !ends_with_token(ident))));
        if (!separator || !secret_key(ident, true)) {
            out_ += ident;  // not a secret: copied whole, so its tail is not rescanned as a word
            i_ = end;
            return true;
        }
        ++at;
        while (at < text_.size() && text_[at] == ' ') ++at;
        if (at < text_.size() && (text_[at] == '"' || text_[at] == '\'')) ++at;
        std::size_t value_end = at;
        while (value_end < text_.size() && !ends_value(text_[value_end])) ++value_end;
        if (value_end == at) {
            out_ += text_.substr(i_, at - i_);
            i_ = at;
            return true;
        }
        // An authorization scheme word keeps its place; the credential after it goes.
        std::string_view word = text_.substr(at, value_end - at);
        bool scheme = false;
        for (std::string_view s : {"bearer", "basic", "token", "digest"}) {
            scheme = scheme || (word.size() == s.size() && starts_with_nocase(word, 0, s));
        }
        if (scheme && value_end < text_.size() && text_[value_end] == ' ') {
            std::size_t cred = value_end;
            while (cred < text_.size() && text_[cred] == ' ') ++cred;
            std::size_t cred_end = cred;
            while (cred_end < text_.size() && !ends_value(text_[cred_end])) ++cred_end;
            if (cred_end > cred) {
                out_ += text_.substr(i_, cred - i_);
                out_ += redacted_secret;
                i_ = cred_end;
                return true;
            }
        }
        out_ += text_.substr(i_, at - i_);
        out_ += redacted_secret;
        i_ = value_end;
        return true;
    }

    std::string_view text_;
    std::string_view home_;
    std::string out_;
    std::size_t i_ = 0;
};

json::value redact(const json::value& value, std::string_view home, std::size_t depth) {
    if (depth > redaction_max_depth) return json::value(redacted_max_depth);
    switch (value.kind()) {
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            return json::value(redact_diagnostic_text(std::string_view(s.data(), s.size()), home));
        }
        case boost::json::kind::array: {
            json::array out;
            const auto& in = value.get_array();
            out.reserve(in.size());
            for (const auto& item : in) out.push_back(redact(item, home, depth + 1));
            return out;
        }
        case boost::json::kind::object: {
            json::object out;
            const auto& in = value.get_object();
            out.reserve(in.size());
            for (const auto& member : in) {
                std::string_view key(member.key().data(), member.key().size());
                if (secret_key(key, false)) {
                    out[member.key()] = redacted_secret;
                } else {
                    out[member.key()] = redact(member.value(), home, depth + 1);
                }
            }
            return out;
        }
        default:
            return value;
    }
}

}  // namespace

DiagnosticsPolicy default_diagnostics_policy() { return DiagnosticsPolicy{}; }

DiagnosticsPolicy diagnostics_policy() {
    auto& slot = policy_slot();
    DiagnosticsPolicy p;
    p.min_level = slot.min_level.load(std::memory_order_relaxed);
    p.max_depth = slot.max_depth.load(std::memory_order_relaxed);
    p.max_event_bytes = slot.max_event_bytes.load(std::memory_order_relaxed);
    p.max_text_bytes = slot.max_text_bytes.load(std::memory_order_relaxed);
    p.developer_mode = slot.developer_mode.load(std::memory_order_acquire);
    return p;
}

void set_diagnostics_policy(std::optional<DiagnosticsPolicy> policy) {
    const DiagnosticsPolicy p = policy.value_or(default_diagnostics_policy());
    auto& slot = policy_slot();
    slot.min_level.store(p.min_level, std::memory_order_relaxed);
    slot.max_depth.store(p.max_depth, std::memory_order_relaxed);
    slot.max_event_bytes.store(p.max_event_bytes, std::memory_order_relaxed);
    slot.max_text_bytes.store(p.max_text_bytes, std::memory_order_relaxed);
    slot.developer_mode.store(p.developer_mode, std::memory_order_release);
}

bool is_secret_key(std::string_view key) { return secret_key(key, false); }

std::string redact_diagnostic_text(std::string_view text, std::string_view home) {
    return TextRedactor(text, home).run();
}

json::value redact_diagnostic_value(const json::value& value, std::string_view home) { return redact(value, home, 0); }

std::string home_directory_from_environment() {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) : std::string();
}

std::filesystem::path panic_report_directory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
}

std::expected<void, PrivateFileError> check_private_file(const struct ::stat& st) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(PrivateFileError{0, std::string(diagnostic_target_not_regular)});
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(PrivateFileError{0, std::string(diagnostic_target_foreign_owner)});
    }
    if (st.st_nlink != 1) return std::unexpected(PrivateFileError{0, std::string(diagnostic_target_linked)});
    return {};
}

std::expected<std::optional<std::string>, PrivateFileError> read_panic_report_file(const std::filesystem::path& path) {
    auto system_error = [](int error) { return std::unexpected(PrivateFileError{error, std::strerror(error)}); };
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return std::optional<std::string>();
        if (error == ELOOP) return std::unexpected(PrivateFileError{error, std::string(diagnostic_target_not_regular)});
        return system_error(error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return system_error(errno);
    if (auto ok = check_private_file(st); !ok) return std::unexpected(ok.error());
    if (static_cast<std::uint64_t>(st.st_size) > max_panic_report_bytes) {
        return std::unexpected(PrivateFileError{0, std::string(panic_report_too_large)});
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > max_panic_report_bytes) {
                return std::unexpected(PrivateFileError{0, std::string(panic_report_too_large)});
            }
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return system_error(errno);
        }
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace dovrel::services::diagnostics
