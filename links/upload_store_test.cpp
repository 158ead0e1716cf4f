#include "links/upload_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace velkin {
namespace {

std::string meta(std::string_view id, std::string_view created, std::string_view medium = "medium.jpg") {
    return fmt::format("{{\"id\":\"{}\",\"name\":\"a.jpg\",\"created\":\"{}\",\"size\":3,\"w\":2,\"h\":1,"
                       "\"thumb\":\"thumb.jpg\",\"medium\":\"{}\",\"original\":\"original.jpg\",\"animated\":false}}",
                       id, created, medium);
}

struct StoreDir {
    StoreDir() : store(dir.path()) {}
    void entry(const std::string& folder, const std::string& metaText) {
        fs::create_directories(dir.path() / folder);
        ASSERT_TRUE(writeFile(dir.path() / folder / "meta.json", metaText));
    }
    velkin::testing::TempDir dir;
    UploadStore store;
};

TEST(UploadStoreReading, ListsValidEntriesNewestFirst) {
    StoreDir s;
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    s.entry(a, meta(a, "2026-01-01T10:00:00Z"));
    s.entry(b, meta(b, "2026-03-01T10:00:00.25+02:00"));
    s.entry(c, meta(d, "2026-04-01T10:00:00Z"));        // names another id
    s.entry(std::string(32, 'E'), meta(std::string(32, 'E'), "2026-04-01T10:00:00Z"));  // capitals
    s.entry(".tmp-" + d, meta(d, "2026-04-01T10:00:00Z"));  // being written
    s.entry(d, "{not json");
    ASSERT_TRUE(writeFile(s.dir.path() / std::string(32, 'f'), meta(std::string(32, 'f'), "2026-04-01T10:00:00Z")));

    const auto list = s.store.List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, b);
    EXPECT_EQ(list[1].ID, a);
    EXPECT_EQ(list[1].Medium, "medium.jpg");
    EXPECT_EQ(list[1].W, 2);

    UploadStore missing(s.dir.path() / "nothing-here");
    EXPECT_TRUE(missing.List().empty());
}

TEST(UploadStoreReading, PathOnlyForWellFormedNamesOfRegularFiles) {
    StoreDir s;
    const std::string id(32, 'a');
    s.entry(id, meta(id, "2026-01-01T10:00:00Z"));
    for (const char* f : {"medium.jpg", "medium.jpeg", "thumb.png", "original.webp"})
        ASSERT_TRUE(writeFile(s.dir.path() / id / f, "x"));
    fs::create_directories(s.dir.path() / id / "original.gif");
    fs::create_symlink(s.dir.path() / id / "medium.jpg", s.dir.path() / id / "original.png");

    struct Case {
        std::string id, file;
        bool found;
    } cases[] = {
        {id, "medium.jpg", true},
        {id, "thumb.png", true},
        {id, "medium.jpeg", false},     // no variant name
        {id, "original.webp", false},
        {id, "original.gif", false},    // a folder
        {id, "original.png", false},    // a link
        {id, "original.jpg", false},    // not there
        {id, "../" + id + "/medium.jpg", false},
        {std::string(32, 'A'), "medium.jpg", false},
        {std::string(31, 'a'), "medium.jpg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + "/" + c.file);
        auto p = s.store.Path(c.id, c.file);
        EXPECT_EQ(p.has_value(), c.found);
        if (p) {
            EXPECT_EQ(*p, s.dir.path() / c.id / c.file);
        }
    }
}

TEST(CleanName, KeepsTheLastElementWithoutControlCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"photo.jpg", "photo.jpg"},
        {"C:\\Users\\me\\Desktop\\photo.jpg", "photo.jpg"},
        {"../../etc/passwd", "passwd"},
        {"a\x01" "b\x7f" "c\n.txt", "abc.txt"},
        {"", "image"},
        {".", "image"},
        {"/", "image"},
        {"dir/", "image"},
        {std::string(81, 'x'), std::string(80, 'x') + "\u2026"},
        {std::string(80, 'x'), std::string(80, 'x')},
        {"\u00e9t\u00e9.png", "\u00e9t\u00e9.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanName(c.in), c.out);
    }
}

}  // namespace
}  // namespace velkin
