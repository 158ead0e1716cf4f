// For link preview tests: one HTTPS stand-in (platform/http's TLS server with a certificate
// made for the test) that plays every outside site under the sites' own names, reached through
// a test network where those names lead to it and its address counts as public. Every request
// is logged as "host path?query", so a test can tell what was asked and what was not.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links/test_network.h"
#include "platform/files.h"
#include "platform/http/server.h"
#include "tests/support/temp_dir.h"

namespace velkin::testing {

// A self-signed certificate and its key (PEM files cert.pem and key.pem in the folder) for the
// names, which it also serves as its own root; true when openssl made them.
inline bool makeSiteCertificate(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::string alt;
    for (const auto& n : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=" + names.front() + " -addext subjectAltName=" + alt + " -keyout " +
                             (folder / "key.pem").string() + " -out " + (folder / "cert.pem").string() + " >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
}

class OutsideWorld {
public:
    using Site = std::function<HttpResponse(HttpRequest& request, const std::string& host)>;

    OutsideWorld(const std::vector<std::string>& names, Site site) : site_(std::move(site)) {
        const std::string cert = (dir_.path() / "cert.pem").string(), key = (dir_.path() / "key.pem").string();
        EXPECT_TRUE(makeSiteCertificate(dir_.path(), names));
        rootsPem = readFile(cert).value_or("");
        HttpServerOptions options;
        options.tlsCertFile = cert;
        options.tlsKeyFile = key;
        auto server = HttpServer::listen("127.0.0.1:0", options);
        EXPECT_TRUE(server);
        server_ = std::move(*server);
        EXPECT_TRUE(server_->start([this](HttpRequest& r) {
            std::string host(r.host());
            if (auto colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
            {
                std::lock_guard lock(mu_);
                log_.push_back(host + " " + std::string(r.target()));
            }
            return site_(r, host);
        }));
        for (const auto& n : names) {
            net.names[n] = {"127.0.0.1"};
            net.ports[n] = server_->port();  // the services' fixed https addresses carry no port
        }
        net.publicOnes.insert("127.0.0.1:" + std::to_string(server_->port()));
        policy = net.policy();
    }
    ~OutsideWorld() { server_->stop(); }

    std::string url(const std::string& host, const std::string& path = "/") const {
        return "https://" + host + ":" + std::to_string(server_->port()) + path;
    }
    // The address without a port: the name alone leads to the stand-in.
    std::string plainURL(const std::string& host, const std::string& path = "/") const { return "https://" + host + path; }
    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    int asked(const std::string& hostAndPath) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& line : log_) n += line == hostAndPath;
        return n;
    }
    // How many requests began with this "host target" prefix.
    int askedStartingWith(const std::string& prefix) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& line : log_) n += line.starts_with(prefix);
        return n;
    }
    uint16_t port() const { return server_->port(); }

    TestNetwork net;
    AddressPolicy policy;
    std::string rootsPem;

private:
    Site site_;
    TempDir dir_;
    std::unique_ptr<HttpServer> server_;
    mutable std::mutex mu_;
    std::vector<std::string> log_;
};

inline HttpResponse answer(int status, std::string body, std::string type = "text/html; charset=utf-8") {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.set("Content-Type", type);
    return r;
}

}  // namespace velkin::testing
