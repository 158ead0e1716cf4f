// Link preview cost per request against a loopback stand-in serving a 300 KB page with Open
// Graph tags and JSON-LD: a plain guarded fetch of the page (the anchor), a fresh card (the
// cache emptied each round by moving the App's clock past every lifetime) and a cached one,
// with their ratios; then the same with the stand-in answering 100 ms late, as a distant site
// does, and the page reader's own speed. Prints figures, asserts nothing.
//
//     link_preview_bench [rounds]
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/app.h"
#include "core/secrets.h"
#include "links/page_meta.h"
#include "links/remote_fetch.h"
#include "platform/clock.h"
#include "tests/support/http_stand_in.h"

namespace {

using namespace std::chrono;
using namespace velkin;

std::string bigPage() {
    std::string page = R"(<!doctype html><html><head><title>Bench page</title>
<meta property="og:title" content="A long article &amp; its picture"><meta property="og:description" content="Description">
<meta property="og:site_name" content="Bench"><meta property="og:type" content="article">
<script type="application/ld+json">{"@type":"Product","name":"Thing","offers":{"price":19.9,"priceCurrency":"USD"},
"aggregateRating":{"ratingValue":4.5,"reviewCount":120}}</script></head><body>)";
    while (page.size() < 300'000) page += "<p>Some text of the article with <a href=\"/x\">a link</a> and <b>bold</b> words.</p>\n";
    return page + "</body></html>";
}

// Every name is the stand-in on 127.0.0.1, counted as public (only code can make this).
AddressPolicy loopbackAsPublic() {
    return {[](std::string_view, uint16_t port, Deadline) -> Result<std::vector<SocketAddress>> {
                SocketAddress out;
                sockaddr_in v4{};
                v4.sin_family = AF_INET;
                v4.sin_port = htons(port);
                v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                std::memcpy(&out.storage, &v4, sizeof v4);
                out.length = sizeof v4;
                return std::vector<SocketAddress>{out};
            },
            [](const SocketAddress&) { return true; }};
}

template <class F>
double microsPer(int rounds, F&& f) {
    const auto start = steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return duration<double, std::micro>(steady_clock::now() - start).count() / rounds;
}

void run(int rounds, milliseconds delay) {
    const std::string page = bigPage();
    velkin::testing::HttpStandIn site([&](const velkin::testing::StandInRequest&) {
        auto reply = velkin::testing::standInAnswer(200, page);
        reply.delay = delay;
        return reply;
    });
    const AddressPolicy policy = loopbackAsPublic();
    const std::string link = "http://bench.example:" + std::to_string(site.port()) + "/article";

    char folder[] = "/tmp/velkin-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    FakeClock clock;
    auto store = OpenStoreAt(folder, memSecrets());
    auto app = App::NewApp(std::move(*store), folder, Native::no, ServerMode::no, Directory(), AppOptions{.clock = &clock});
    app->linkAddresses = &policy;
    Settings s = app->store().Settings();
    s.Links.Enabled = true;
    (void)app->store().SetSettings(s);

    fetchOpts plain;
    plain.AnyHost = true;
    plain.AllowHTTP = true;
    plain.Truncate = true;
    const double fetch = microsPer(rounds, [&] { (void)fetchBytes(link, 1 << 20, "text/html", plain, policy); });
    const double fresh = microsPer(rounds, [&] {
        clock.advance(hours(8 * 24));  // every cache entry and the rate window have run out
        (void)app->PreviewLink(link);
    });
    const double cached = microsPer(rounds * 20, [&] { (void)app->PreviewLink(link); });
    std::printf("stand-in %3lld ms late: plain fetch %9.1f µs, fresh card %9.1f µs (%.2fx), cached card %7.2f µs (%.4fx)\n",
                static_cast<long long>(delay.count()), fetch, fresh, fresh / fetch, cached, cached / fetch);
    app.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    run(rounds, milliseconds(0));
    run(std::max(1, rounds / 5), milliseconds(100));
    const std::string page = bigPage();
    const double parse = microsPer(rounds, [&] { (void)parsePage(page, "https://bench.example/article"); });
    std::printf("page reader: %.1f µs for %zu bytes, %.1f MB/s\n", parse, page.size(), page.size() / parse);
    return 0;
}
