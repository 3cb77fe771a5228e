// The second-level domain table, the cut of URLs to registrable domains, and the URL
// database's record files: what loading lists, refuses and reports, and what the writers
// put in an update file.
#include "engines/url_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/binary_streamer.h"

namespace {

namespace fs = std::filesystem;
using ascommon::CBinaryStreamer;
using ascommon::IStreamer;
using ascommon::sstring;
using ascommon::usstring;

usstring Wide(const std::string& text) { return usstring::FromUtf8(text); }
std::string Narrow(const usstring& text) { return std::string(sstring(text).View()); }

// "-450" or the domain ExtractDomain gives for text.
std::string Domain(const CDomainTable& table, const std::string& text) {
  nsEmlComponents::CUrl url;
  url.decoded = Wide(text);
  usstring domain;
  const int result = ExtractDomain(table, url, &domain);
  return result == 0 ? Narrow(domain) : std::to_string(result);
}

TEST(DomainTableTest, HoldsTheRegistrationDomainsInKeyOrder) {
  CURLDB db;
  const CDomainTable& table = db.GetDomainTable();
  EXPECT_EQ(kDomainTableSize, table.GetCount());
  // The values are the ranks in ascending key order.
  std::vector<std::string> by_rank(table.GetCount());
  CDomainTable::Position position = table.GetStartPosition();
  for (uint32_t i = 0; i < table.GetCount(); ++i, position.Next()) {
    ASSERT_LT(position.Value(), by_rank.size());
    by_rank[position.Value()] = Narrow(position.Key());
  }
  EXPECT_EQ(".2000.hu", by_rank.front());
  EXPECT_EQ(".zlg.br", by_rank.back());
  EXPECT_TRUE(std::is_sorted(by_rank.begin(), by_rank.end()));
  for (const char* key : {".co.uk", ".lkd.co.im", ".plc.co.im", ".chirurgiens-dentistes.fr",
                          ".com.au", ".g12.br", ".eu.org"}) {
    EXPECT_NE(nullptr, table.Lookup(Wide(key))) << key;
  }
  for (const char* key : {"co.uk", ".CO.UK", ".com", ".co.im.uk", ".net.fr", ".com.us"}) {
    EXPECT_EQ(nullptr, table.Lookup(Wide(key))) << key;
  }
}

TEST(ExtractDomainTest, CutsHostsToTheirRegistrableDomain) {
  CURLDB db;
  const CDomainTable& table = db.GetDomainTable();
  // Plain hosts: the last two labels.
  EXPECT_EQ("example.com", Domain(table, "http://a.b.mail.example.com/path?q=1"));
  EXPECT_EQ("example.com", Domain(table, "www.example.com"));
  EXPECT_EQ("example.com", Domain(table, "example.com"));
  EXPECT_EQ("localhost", Domain(table, "http://localhost/"));
  // A registration domain keeps one label more, and no more than that.
  EXPECT_EQ("bbc.co.uk", Domain(table, "http://www.bbc.co.uk/news"));
  EXPECT_EQ("bbc.co.uk", Domain(table, "http://news.feeds.bbc.co.uk"));
  EXPECT_EQ("co.uk", Domain(table, "co.uk"));
  EXPECT_EQ("shop.com.au", Domain(table, "HTTP://shop.com.au"));
  // Three-label keys: only the last two labels are ever looked up.
  EXPECT_EQ("plc.co.im", Domain(table, "http://a.shop.plc.co.im/"));
  // Dotted quads stay whole; other numeric hosts are cut like names.
  EXPECT_EQ("192.168.10.20", Domain(table, "http://192.168.10.20/x"));
  EXPECT_EQ("4.5", Domain(table, "http://1.2.3.4.5/"));
  EXPECT_EQ("2.3", Domain(table, "http://1.2.3/"));
  // User information and ports do not belong to the host.
  EXPECT_EQ("example.org", Domain(table, "http://user:secret@mail.example.org:8080/inbox"));
  EXPECT_EQ("example.org", Domain(table, "ftp.example.org:21"));
  // The table is case-sensitive and the domain keeps the case of the URL.
  EXPECT_EQ("CO.UK", Domain(table, "HTTP://WWW.BBC.CO.UK/"));
  EXPECT_EQ("Example.Com", Domain(table, "http://Www.Example.Com"));
  // A trailing dot counts as a label boundary.
  EXPECT_EQ("com.", Domain(table, "http://example.com./"));
  // Only "http://" is skipped as a scheme: other schemes leave their name as the host.
  EXPECT_EQ("https", Domain(table, "https://www.example.com/"));
  EXPECT_EQ("example.com", Domain(table, "mailto:someone@example.com"));
  // A redirector link: the host after the "//" that follows the "*".
  EXPECT_EQ("target.co.uk",
            Domain(table, "http://r.tracker.net/c/*http://www.target.co.uk/offer"));
  EXPECT_EQ("target.com", Domain(table, "http://r.tracker.net/*//target.com"));
}

TEST(ExtractDomainTest, RefusesTextsWithoutAHostAndWorksWithoutATable) {
  CURLDB db;
  for (const char* text : {"", "http://", "HTTP://www.", "http:///path", "http://?q=1",
                           "http://user@/", "http://:80/", "x*y//"}) {
    EXPECT_EQ("-450", Domain(db.GetDomainTable(), text)) << text;
  }
  CDomainTable empty(0, nullptr);  // every key is absent
  EXPECT_EQ("co.uk", Domain(empty, "http://www.bbc.co.uk/"));
}

// A folder of its own per test, removed afterwards.
class UrlDbFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/urldb_testXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    temp_ = Path("");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::u16string Path(const std::string& name) const {
    const std::string path = (dir_ / name).string();
    return std::u16string(path.begin(), path.end());
  }
  const char16_t* Temp() const { return temp_.c_str(); }

  struct Record {
    int32_t tag;
    std::string text;
  };
  // A valid checked file holding the records; a record with an empty text and tag 0
  // stands for a bare tag (no length, no text).
  std::u16string Write(const std::string& name, const std::vector<Record>& records) {
    const std::u16string path = Path(name);
    CBinaryStreamer writer(usstring(path.c_str()), IStreamer::kWriteMode, usstring(Temp()));
    for (const Record& record : records) {
      writer.WriteInt(record.tag);
      if (record.tag == 0) continue;
      writer.WriteSizeT(record.text.size(), true);
      for (char c : record.text) writer.WriteChar(c);
    }
    writer.Close();
    return path;
  }

  int Load(CURLDB* db, const std::u16string& base, const std::u16string& update = u"") {
    const std::u16string none = Path("missing.dat");
    return db->Update(base.c_str(), update.empty() ? none.c_str() : update.c_str(), Temp());
  }

  static std::vector<std::string> Listed(const CURLDB& db) {
    std::vector<std::string> texts;
    const CURLDB::ListedMap& listed = db.GetListed();
    if (listed.GetCount() == 0) return texts;
    CURLDB::ListedMap::Position position = listed.GetStartPosition();
    for (uint32_t i = 0; i < listed.GetCount(); ++i, position.Next()) {
      texts.push_back(Narrow(position.Key().GetText()));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  fs::path dir_;
  std::u16string temp_;
};

using Texts = std::vector<std::string>;

TEST_F(UrlDbFileTest, ListsTheTaggedTextsOfBaseAndUpdate) {
  CURLDB db;
  const std::u16string base =
      Write("base.dat", {{1, "example.com"}, {-1, "skipped.net"}, {1, "bbc.co.uk"},
                         {1, "example.com"}, {1, "d\xC3\xA9j\xC3\xA0.fr"}});
  const std::u16string update = Write("update.dat", {{1, "new.org"}, {1, "example.com"}});
  EXPECT_EQ(0, Load(&db, base, update));
  EXPECT_EQ((Texts{"bbc.co.uk", "d\xC3\xA9j\xC3\xA0.fr", "example.com", "new.org"}), Listed(db));

  nsEmlComponents::CUrl url;
  url.decoded = Wide("http://www.bbc.co.uk/sport");
  EXPECT_TRUE(db.IsListed(url));
  url.decoded = Wide("http://skipped.net/");
  EXPECT_FALSE(db.IsListed(url));
  url.decoded = Wide("http://");
  EXPECT_FALSE(db.IsListed(url));
  EXPECT_TRUE(db.IsDomainListed(Wide("new.org")));
  EXPECT_FALSE(db.IsDomainListed(Wide("NEW.ORG")));
}

TEST_F(UrlDbFileTest, ReportsMalformedFiles) {
  const std::u16string empty = Write("empty.dat", {});
  const std::u16string bare_tag = Write("bare.dat", {{1, "kept.com"}, {0, ""}});
  const std::u16string tag_two = Write("two.dat", {{2, "a.com"}, {1, "b.com"}});
  const std::u16string bad_text = Write("utf8.dat", {{1, "ok.com"}, {1, "bad\xFF.com"}});
  const std::u16string zero = Write("zero.dat", {{1, std::string("a\0b", 3)}});
  struct Case {
    const std::u16string* file;
    int result;
    Texts listed;
  } cases[] = {
      {&empty, 0, {}},
      {&bare_tag, -13, {"kept.com"}},
      {&tag_two, -13, {}},
      {&bad_text, -14, {"ok.com"}},
      {&zero, -14, {}},
  };
  for (const Case& c : cases) {
    CURLDB db;
    EXPECT_EQ(c.result, Load(&db, *c.file)) << Narrow(usstring(c.file->c_str()));
    EXPECT_EQ(c.listed, Listed(db));
  }

  // A length that runs past the end, and a flipped byte, fail as exceptions do.
  const std::u16string short_text = Path("short.dat");
  {
    CBinaryStreamer writer(usstring(short_text.c_str()), IStreamer::kWriteMode, usstring(Temp()));
    writer.WriteInt(1);
    writer.WriteSizeT(1000, true);
    writer.WriteChar('a');
  }
  const std::u16string flipped = Write("flipped.dat", {{1, "example.com"}});
  {
    const std::string narrow = Narrow(usstring(flipped.c_str()));
    std::fstream file(narrow, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(140);
    file.put(static_cast<char>(0x55));
  }
  for (const std::u16string& file : {short_text, flipped, temp_}) {
    CURLDB db;
    EXPECT_EQ(-3, Load(&db, file));
    EXPECT_EQ(Texts{}, Listed(db));
  }

  CURLDB db;
  const std::u16string good = Write("good.dat", {{1, "a.com"}});
  EXPECT_EQ(-50, db.Update(nullptr, good.c_str(), Temp()));
  EXPECT_EQ(-50, db.Update(good.c_str(), nullptr, Temp()));
  EXPECT_EQ(-50, db.Update(good.c_str(), good.c_str(), nullptr));
  // A broken update file is not reported and does not undo the base file.
  EXPECT_EQ(0, Load(&db, good, flipped));
  EXPECT_EQ(Texts{"a.com"}, Listed(db));
}

// An item of another kind than the database's.
class OtherItem : public CSerializableItem {
 public:
  int Serialize(IStreamer*) const override { return 0; }
  int Deserialize(IStreamer*, size_t*) override { return 0; }
};

TEST_F(UrlDbFileTest, WritesUpdateFilesThatListWhatWasAdded) {
  const std::u16string base = Write("base.dat", {{1, "listed.com"}, {1, "other.com"}});
  const std::u16string written = Path("written.dat");
  const std::u16string added = Path("added.dat");
  {
    CURLDB db;
    ASSERT_EQ(0, Load(&db, base));
    const CURL fresh(Wide("fresh.net"));
    const CURL listed(Wide("listed.com"));
    EXPECT_EQ(-3, db.AddItem(&fresh));  // no output yet
    OtherItem other;
    EXPECT_EQ(-20, db.AddItem(&other));
    EXPECT_EQ(-20, db.ApplyRecord(1, new OtherItem));

    // WriteItem records are for the reader to skip.
    ASSERT_EQ(0, db.OpenOutput(written.c_str()));
    EXPECT_EQ(0, db.WriteItem(&fresh));
    EXPECT_EQ(0, db.WriteItem(&listed));
    // A second OpenOutput seals the first file; AddItem lists unlisted texts once and
    // unlists listed ones without writing.
    ASSERT_EQ(0, db.OpenOutput(added.c_str()));
    EXPECT_EQ(1, db.ContainsItem(&listed));
    EXPECT_EQ(0, db.AddItem(&listed));
    EXPECT_EQ(0, db.ContainsItem(&listed));
    EXPECT_EQ(Texts{"other.com"}, Listed(db));
    EXPECT_EQ(0, db.AddItem(&fresh));
    EXPECT_EQ(0, db.AddItem(&fresh));
    EXPECT_EQ(0, db.ContainsItem(&fresh));  // written, not listed
  }  // the destructor seals the output
  CURLDB from_written;
  EXPECT_EQ(0, Load(&from_written, written));
  EXPECT_EQ(Texts{}, Listed(from_written));
  CURLDB from_added;
  EXPECT_EQ(0, Load(&from_added, added));
  EXPECT_EQ(Texts{"fresh.net"}, Listed(from_added));
  // One record: tag, length, 9 bytes after the 128-byte header.
  EXPECT_EQ(128u + 4 + 4 + 9, fs::file_size(Narrow(usstring(added.c_str()))));
}

}  // namespace
