#pragma once

// What the tests of the local lookup service share: a plain HTTP exchange
// over a socket (so that broken requests can be sent as they are), a small
// generated index, free ports and the nginx configuration of the scaling
// notes.

#include "hashindex/Digest.h"
#include "hashindex/HashIndex.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ServiceSupport {

struct Reply {
    int status = 0;                                           // 0: no answer
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;

    std::string Header(const std::string &name) const {
        for (const auto &[key, value] : headers)
            if (key == name)
                return value;
        return {};
    }
};

// A socket to 127.0.0.1:port that closes with its owner.
class Socket {
public:
    explicit Socket(int port) {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{20, 0}; // no test waits longer for an answer
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        FConnected = ::connect(FFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~Socket() { ::close(FFd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    bool Connected() const { return FConnected; }
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    bool FConnected = false;
};

inline bool CanConnect(int port) {
    return Socket(port).Connected();
}

// A port nobody listens on right now.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sends the bytes as they are and reads the answer until the server closes.
inline Reply Exchange(int port, const std::string &request) {
    Reply reply;
    Socket socket(port);
    if (!socket.Connected())
        return reply;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(socket.Fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may answer before it has read everything
        sent += std::size_t(n);
    }
    std::string raw;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(socket.Fd(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        raw.append(buffer, std::size_t(n));
    }
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos)
        return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    std::size_t at = raw.find("\r\n") + 2;
    while (at < headEnd) {
        const std::size_t end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, end - at);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(std::move(name), std::move(value));
        at = end + 2;
    }
    reply.body = raw.substr(headEnd + 4);
    return reply;
}

inline Reply Get(int port, const std::string &target, const std::string &header = {}) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!header.empty())
        request += header + "\r\n";
    request += "Connection: close\r\n\r\n";
    return Exchange(port, request);
}

inline void WriteFile(const QString &name, const QByteArray &bytes, int mode) {
    QFile file(name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    file.close();
    ::chmod(QFile::encodeName(name).constData(), mode_t(mode));
}

using Passwords = std::vector<std::pair<std::string, std::uint64_t>>;

// The passwords the index knows, with their counts.
inline Passwords KnownPasswords() {
    return {{"passwort1", 42}, {"pass wort", 5}, {"p\xc3\xa4ss", 7}, {"abc", 3}};
}

// An index of the passwords, some random neighbours in their ranges, and,
// when given, a range of 1,200 lines around `bigRange`. The builder writes
// beside the file and renames over it, as the index tool does.
inline void BuildIndex(const std::string &file, const Passwords &passwords,
                       std::optional<hashindex::Hash> bigRange = std::nullopt) {
    std::map<std::uint32_t, std::map<hashindex::Hash, std::uint64_t>> ranges;
    std::mt19937_64 random(7);
    const auto add = [&](const hashindex::Hash &hash, std::uint64_t count) {
        ranges[hashindex::PrefixOf(hash)][hash] = count;
    };
    const auto neighbours = [&](const hashindex::Hash &near, int count) {
        for (int i = 0; i < count; ++i) {
            hashindex::Hash hash = near;
            for (std::size_t b = 3; b < 20; ++b)
                hash[b] = std::uint8_t(random());
            hash[2] = std::uint8_t((near[2] & 0xF0) | (random() & 0x0F));
            add(hash, 1 + random() % 1000);
        }
    };
    for (const auto &[password, count] : passwords) {
        const hashindex::Hash hash = hashindex::Sha1Of(password);
        neighbours(hash, 5);
        add(hash, count);
    }
    if (bigRange) {
        neighbours(*bigRange, 1200);
        add(*bigRange, 9);
    }
    hashindex::IndexBuilder builder(file, hashindex::HashKind::Sha1, {"test", 1700000000});
    for (const auto &[prefix, entries] : ranges) {
        std::vector<hashindex::Entry> list;
        for (const auto &[hash, count] : entries)
            list.push_back({hash, count});
        builder.AddRange(prefix, list);
    }
    builder.Commit();
}

// nginx on 127.0.0.1:port serving DIR/range/XXXXX as the range API, its
// temporary files and pid in DIR: the configuration of docs/nginx-range.conf
// for a test.
inline QByteArray NginxConfig(const QString &dir, int port) {
    return QStringLiteral("daemon off;\n"
                          "master_process off;\n"
                          "worker_processes 1;\n"
                          "pid %1/nginx.pid;\n"
                          "error_log %1/error.log;\n"
                          "events { worker_connections 256; }\n"
                          "http {\n"
                          "  access_log off;\n"
                          "  client_body_temp_path %1/body;\n"
                          "  proxy_temp_path %1/proxy;\n"
                          "  fastcgi_temp_path %1/fastcgi;\n"
                          "  uwsgi_temp_path %1/uwsgi;\n"
                          "  scgi_temp_path %1/scgi;\n"
                          "  server {\n"
                          "    listen 127.0.0.1:%2;\n"
                          "    location ~ \"^/range/([0-9A-F]{5})$\" {\n"
                          "      root %1;\n"
                          "      default_type text/plain;\n"
                          "      add_header Cache-Control \"public, max-age=86400\";\n"
                          "    }\n"
                          "  }\n"
                          "}\n")
        .arg(dir)
        .arg(port)
        .toUtf8();
}

} // namespace ServiceSupport
