// SPDX-License-Identifier: MPL-2.0
// aerolithctl connect, reconnect and disconnect: a server connection from command-line
// options to "link_connection", "reload_connection" and "unlink_connection". Every key of
// the message is an option named after it ("--server-ip" for "server_ip"). The token and
// the proxy password can stay off the command line (and so out of `ps` and the shell's
// history): from a file, from standard input ("-") or from an environment variable.
#include "ctl-verbs.h"

#include "ctl-files.h"
#include "ctl-secret.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

// How a connection option's value travels in the control message.
enum KeyKind { KEY_TEXT, KEY_FLAG, KEY_INT32, KEY_INT64, KEY_ID, KEY_PORT, KEY_FILE };

struct ConnectionKey {
    const char *key; // message key; the option is "--" followed by it with '-' for '_'
    KeyKind kind;
    const char *value;
    const char *help;
};

// Every key of a connection as "link_connection" and "reload_connection" read it.
const ConnectionKey kConnectionKeys[] = {
    {"connection_id", KEY_ID, "N", "the connection's id (default 1)"},
    {"server_ip", KEY_TEXT, "HOST", "the server's IPv4 address or name (needed)"},
    {"server_port", KEY_PORT, "N", "the server's port (needed)"},
    {"username", KEY_TEXT, "NAME", "the user's name on the server"},
    {"session", KEY_TEXT, "TOKEN",
     "the user's token; '-' reads it from standard input (default: $AEROLITH_SESSION)"},
    {"computer_name", KEY_TEXT, "NAME",
     "this computer's name, used in conflict copies (default: the host name)"},
    {"use_ssl", KEY_FLAG, nullptr, "talk to the server over TLS"},
    {"ssl_allow_untrust", KEY_FLAG, nullptr,
     "accept any server certificate (unsafe; without it the certificate is checked)"},
    {"ssl_server_hostname", KEY_TEXT, "NAME",
     "the name the server's certificate must carry (default: --server-ip when it is a name)"},
    {"cert_path", KEY_FILE, "FILE",
     "the CA certificates (PEM) the server's certificate is checked against (default: "
     "cert_path of aerolith.conf, else the system's)"},
    {"connection_mode", KEY_INT32, "N", "the connection mode number"},
    {"package_major", KEY_INT32, "N", "the client version's major number"},
    {"package_minor", KEY_INT32, "N", "the client version's minor number"},
    {"package_version", KEY_INT64, "N", "the client's build number"},
    {"use_proxy", KEY_FLAG, nullptr, "go through an HTTP proxy"},
    {"use_sys_proxy", KEY_FLAG, nullptr, "use the system's proxy settings"},
    {"proxy_ip", KEY_TEXT, "HOST", "the proxy's address"},
    {"proxy_port", KEY_PORT, "N", "the proxy's port"},
    {"proxy_username", KEY_TEXT, "NAME", "the proxy user"},
    {"proxy_password", KEY_TEXT, "PASSWORD",
     "the proxy password; '-' reads it from standard input (default: "
     "$AEROLITH_PROXY_PASSWORD)"},
    {"proxy_domain", KEY_TEXT, "DOMAIN", "the proxy user's domain (NTLM)"},
    {"proxy_host", KEY_TEXT, "NAME", "this computer's name for the proxy (NTLM)"},
    {"use_tunnel", KEY_FLAG, nullptr, "go through the relay tunnel"},
    {"tunnel_ip", KEY_TEXT, "HOST", "the relay's address"},
    {"tunnel_port", KEY_PORT, "N", "the relay's port"},
    // The daemon reads the RATE and says what is wrong with a bad one.
    {"limit_up", KEY_TEXT, "RATE", "this connection's upload limit (e.g. 512KiB; 0: none)"},
    {"limit_down", KEY_TEXT, "RATE", "this connection's download limit (e.g. 2MiB; 0: none)"},
};

std::string optionName(const char *key)
{
    std::string name = key;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// A decimal number within [min, max] (negative numbers travel sign-extended).
bool parseNumber(const std::string &text, long long min, unsigned long long max, uint64_t &value)
{
    if (text.empty()) {
        return false;
    }
    bool negative = text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno != 0 || v < min) {
            return false;
        }
        value = static_cast<uint64_t>(v);
        return true;
    }
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max) {
        return false;
    }
    value = v;
    return true;
}

bool parseKeyValue(KeyKind kind, const std::string &text, PObject &out)
{
    uint64_t value = 0;
    bool ok = false;
    switch (kind) {
    case KEY_TEXT:
    case KEY_FILE:
        out = ustring(text);
        return true;
    case KEY_FLAG:
        ok = parseTruth(text, value);
        break;
    case KEY_INT32:
        ok = parseNumber(text, INT32_MIN, INT32_MAX, value);
        break;
    case KEY_INT64:
        ok = parseNumber(text, INT64_MIN, INT64_MAX, value);
        break;
    case KEY_ID:
        ok = parseNumber(text, 1, UINT64_MAX, value) && value >= 1;
        break;
    case KEY_PORT:
        ok = parseNumber(text, 1, 65535, value) && value >= 1;
        break;
    }
    if (ok) {
        out = value;
    }
    return ok;
}

bool isNumericAddress(const std::string &host)
{
    struct in_addr v4;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// The daemon connects to an IPv4 address: a server given by name is looked up here. Empty
// when the name has no IPv4 address.
std::string addressOf(const std::string &host)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::string();
    }
    char text[INET_ADDRSTRLEN] = {0};
    const struct sockaddr_in *addr = reinterpret_cast<const struct sockaddr_in *>(found->ai_addr);
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    freeaddrinfo(found);
    return text;
}

// The secrets that may come from elsewhere than the command line.
const SecretSource kSecrets[] = {
    {"session", "session-file", "AEROLITH_SESSION", "the token"},
    {"proxy_password", "proxy-password-file", "AEROLITH_PROXY_PASSWORD", "the proxy password"},
};

// The options given, as message members; 0, or the exit code of a usage error.
int buildFields(Args &args, PObject &fields)
{
    fields = PObject::map_type();
    for (const ConnectionKey &k : kConnectionKeys) {
        std::string name = optionName(k.key);
        if (!args.has(name)) {
            continue;
        }
        if (!parseKeyValue(k.kind, args.text(name), fields[k.key])) {
            return args.usage("invalid value for --" + name + ": " + args.text(name));
        }
        if (k.kind == KEY_FILE) {
            // The daemon reads the file whenever it opens a channel, from its own working
            // directory: it gets the absolute path of a file that can be read now.
            std::string path = absolutePath(args.text(name));
            if (::access(path.c_str(), R_OK) != 0) {
                return fail("cannot read " + path + " (--" + name + "): " + std::strerror(errno));
            }
            fields[k.key] = ustring(path);
        }
    }
    bool stdin_taken = false;
    for (const SecretSource &secret : kSecrets) {
        std::string value;
        std::string error;
        int found = readSecret(args, secret, stdin_taken, value, error);
        if (found < 0) {
            return args.usage(error);
        }
        if (found > 0) {
            fields[secret.member] = ustring(value);
        }
    }
    return EXIT_OK;
}

std::string describe(const PObject &fields)
{
    std::string where =
        textOf(fields, "server_ip") + ":" + std::to_string(fields["server_port"].asUInt64());
    std::string user = textOf(fields, "username");
    std::string text = "connection " + std::to_string(fields["connection_id"].asUInt64()) + " (" +
                       (user.empty() ? std::string() : user + "@") + where;
    if (fields.hasMember("use_ssl") && fields["use_ssl"].asBool()) {
        text += fields.hasMember("ssl_allow_untrust") && fields["ssl_allow_untrust"].asBool()
                    ? ", TLS without a certificate check"
                    : ", TLS";
    }
    return text + ")";
}

int connectWith(const Options &opt, Args &args, bool reload)
{
    PObject fields;
    int status = buildFields(args, fields);
    if (status != EXIT_OK) {
        return status;
    }
    reload = reload || args.flag("reload");
    if (!fields.hasMember("connection_id")) {
        fields["connection_id"] = 1;
    }
    for (const char *key : {"server_ip", "server_port", "session"}) {
        if (!fields.hasMember(key)) {
            return args.usage(std::string(args.verb->name) + " needs --" + optionName(key) +
                              (std::string(key) == "session"
                                   ? " (or --session-file FILE, or $AEROLITH_SESSION)"
                                   : ""));
        }
    }
    std::string host = textOf(fields, "server_ip");
    std::string done = (reload ? "changed " : "added ") + describe(fields);
    if (!isNumericAddress(host)) {
        std::string address = addressOf(host);
        if (address.empty()) {
            return fail("cannot find the IPv4 address of " + host);
        }
        fields["server_ip"] = ustring(address);
        // A certificate is only worth checking for the name it is meant for.
        bool checks_certificate =
            fields.hasMember("use_ssl") && fields["use_ssl"].asBool() &&
            !(fields.hasMember("ssl_allow_untrust") && fields["ssl_allow_untrust"].asBool());
        if (checks_certificate && !fields.hasMember("ssl_server_hostname")) {
            fields["ssl_server_hostname"] = ustring(host);
        }
    }
    fields["action"] = reload ? "reload_connection" : "link_connection";
    const uint64_t conn_id = fields["connection_id"].asUInt64();
    const std::string id_text = std::to_string(conn_id);
    if (reload) {
        // The daemon answers a reload of a connection it does not hold as if it had
        // applied it: that is refused here, so that nothing is remembered that the daemon
        // does not have.
        bool holds = false;
        int code = daemonHolds(opt, "connection_list", "connection_id", conn_id, holds);
        if (code != EXIT_OK) {
            return code;
        }
        if (!holds) {
            return fail("connection " + id_text + " is not added; add it with 'aerolithctl " +
                        "connect --connection-id " + id_text + " ...' (the same options)");
        }
        return sendMessage(opt, fields, done);
    }
    // The daemon keeps a connection it already holds as it is when asked to add it again
    // (and answers as if it had): a connect that would change one is refused here, so that
    // a token typed again is not taken for applied. The remembered connection is its link.
    json known = rememberedConnection(conn_id);
    if (!known.is_null() && known != objectToJson(fields)) {
        return fail("connection " + id_text +
                    " is already added; change it with 'aerolithctl reconnect --connection-id " +
                    id_text + " ...' (the same options), or choose another --connection-id");
    }
    int code = sendMessage(opt, fields, done);
    // Sessions remembered for this connection that the daemon lost with it (a start while
    // the connection was removed) come back with it.
    if (code == EXIT_OK && remembersSessionsOf(conn_id) && replayRemembered(opt, true) != 0) {
        code = EXIT_FAILED;
    }
    return code;
}

} // namespace

std::vector<OptionDef> connectionOptions(bool with_reload)
{
    static std::vector<std::string> names;
    if (names.empty()) {
        for (const ConnectionKey &k : kConnectionKeys) {
            names.push_back(optionName(k.key));
        }
    }
    std::vector<OptionDef> options;
    for (size_t i = 0; i < names.size(); ++i) {
        const ConnectionKey &k = kConnectionKeys[i];
        options.push_back({names[i].c_str(), k.value, k.help, nullptr});
    }
    options.push_back({"session-file", "FILE",
                       "read the token from the file (its first line, trimmed)", nullptr});
    options.push_back({"proxy-password-file", "FILE",
                       "read the proxy password from the file (its first line, trimmed)", nullptr});
    if (with_reload) {
        options.push_back(
            {"reload", nullptr, "change an existing connection (as reconnect)", nullptr});
    }
    return options;
}

int commandConnect(const Options &opt, Args &args)
{
    return connectWith(opt, args, false);
}

int commandReconnect(const Options &opt, Args &args)
{
    return connectWith(opt, args, true);
}

int commandDisconnect(const Options &opt, Args &args)
{
    uint64_t id = 0;
    bool by_id = args.has("connection-id");
    if (by_id && !args.id("connection-id", id)) {
        return args.usage();
    }
    if (by_id == args.flag("all")) {
        return args.usage("disconnect needs --connection-id N or --all (not both)");
    }
    PObject request;
    request["action"] = "unlink_connection";
    if (by_id) {
        request["connection_id"] = id;
    }
    return sendMessage(opt, request,
                       by_id ? "removed connection " + std::to_string(id)
                             : "removed every connection");
}
