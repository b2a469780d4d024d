// Manifest verification (URL rule, key, signature over the signed message)
// and the installer download into the data directory's updates folder.
#include "updater/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/codec.h"
#include "support/files.h"
#include "updater_fixture.h"

namespace {

using namespace std::chrono_literals;
using kestrivale::downloadInstaller;
using kestrivale::updateManifest;
using kestrivale::verifyManifest;
using kvtest::FeedServer;
using kvtest::TempDir;

// Tests the update manifest check and the installer download. verifyManifest checks the URL
// scheme, then the public key, then the signature, and each failure has its own error text. The
// signed message is the version, the URL and the lower-cased checksum, joined by line feeds. The
// download tests run against a FeedServer child that serves a fresh temporary folder, with the
// data directory pointed into that folder, so every download lands under data/updates. Manifests
// are signed with the development key, which the one-argument verifyManifest accepts. kChecksum is
// a well-formed hash for cases where no download takes place.
const std::string kChecksum = kvtest::sha256Hex("image bytes");

// Only the URL varies and the signature is always valid, so any refusal can come only from the URL
// rule.
updateManifest signedFor(const std::string& url) { return kvtest::signedManifest({"1.2.4", url, kChecksum, ""}); }

std::string errorOf(const kestrivale::Result<void>& r) { return r ? "<none>" : r.error().text; }

TEST(SignedMessage, IsVersionUrlAndLowerCaseChecksumOnThreeLines) {
  // The mixed-case checksum and the non-empty signature field show that the message lower-cases
  // the hash and leaves the signature out. The space in the URL is kept as it is.
  updateManifest m{"v2.0.0-rc1", "https://x.example/a b.dmg", "ABCdef0123", "ignored"};
  EXPECT_EQ(kestrivale::signedMessage(m), "v2.0.0-rc1\nhttps://x.example/a b.dmg\nabcdef0123");
}

TEST(VerifyManifest, UrlMustUseHttpsUnlessTheHostIsLoopbackByName) {
  struct Case {
    std::string url;
    bool passes;
  };
  const Case cases[] = {
      {"https://updates.example/Kestrivale.dmg", true},
      {"HTTPS://updates.example/Kestrivale.dmg", true},
      {"hTTpS://updates.example:8443/x", true},
      {"http://127.0.0.1:8080/x.dmg", true},
      {"http://127.0.0.1/x.dmg", true},
      {"http://localhost/x.dmg", true},
      {"ftp://localhost:21/x.dmg", true},
      {"//127.0.0.1/x.dmg", true},  // no scheme at all
      {"http://user@127.0.0.1/x.dmg", true},
      {"http://updates.example/x.dmg", false},
      {"http://LOCALHOST/x.dmg", false},
      {"http://localhost./x.dmg", false},
      {"http://[::1]/x.dmg", false},
      {"http://127.0.0.2/x.dmg", false},
      {"http://127.1/x.dmg", false},
      {"http://127.0.0.1.attacker.example/x.dmg", false},
      {"http://127.0.0.1@attacker.example/x.dmg", false},
      {"http://127.0.0.1:80x/x.dmg", false},  // does not parse
      {"http://exa mple/x.dmg", false},       // does not parse
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Each URL gets its own freshly signed manifest, so the signature never decides the outcome.
    auto verified = verifyManifest(signedFor(c.url));
    if (c.passes) EXPECT_TRUE(verified) << errorOf(verified);
    else EXPECT_EQ(errorOf(verified), "update URL must use HTTPS");
  }
}

TEST(VerifyManifest, KeyMustDecodeToThirtyTwoBytes) {
  const updateManifest good = signedFor("https://updates.example/x.dmg");
  ASSERT_TRUE(verifyManifest(good));
  // None of these decodes as standard padded Base64 into exactly 32 bytes: empty, 31 or 33 bytes,
  // a missing pad character, or the URL-safe alphabet.
  const std::string keys[] = {
      "",
      kestrivale::encodeBase64(std::string(31, 'k')),
      kestrivale::encodeBase64(std::string(33, 'k')),
      "VBTt/lYOQ51/9oyieEPm4GPVx8a6/havuaptHZcscNc",   // padding missing
      "VBTt/lYOQ51/9oyieEPm4GPVx8a6_havuaptHZcscNc=",  // URL-safe alphabet
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(errorOf(verifyManifest(good, key)), "invalid update public key");
    // Whatever the signature holds.
    updateManifest garbled = good;
    garbled.Signature = "!!";
    // The key is checked before the signature is decoded, so an undecodable signature still yields
    // the key error.
    EXPECT_EQ(errorOf(verifyManifest(garbled, key)), "invalid update public key");
  }
  // Line breaks inside the key's text are skipped.
  const std::string wrapped = "VBTt/lYOQ51/9oyieEPm\r\n4GPVx8a6/havuaptHZcscNc=";
  // CR and LF inside the key text are dropped before decoding, so the wrapped text still matches
  // the key that signed the good manifest.
  EXPECT_TRUE(verifyManifest(good, wrapped));
  // Another well-formed key: the signature does not verify.
  EXPECT_EQ(errorOf(verifyManifest(good, kestrivale::encodeBase64(std::string(32, 'k')))),
            "invalid manifest signature");
}

TEST(VerifyManifest, ChecksInOrderUrlKeySignature) {
  updateManifest m = signedFor("http://updates.example/x.dmg");
  m.Signature = "not base64!";
  // A plain http URL, an empty key and an undecodable signature are all present at once, yet only
  // the URL error is reported. This shows the URL is checked first.
  EXPECT_EQ(errorOf(verifyManifest(m, "")), "update URL must use HTTPS");
  m.URL = "https://updates.example/x.dmg";
  // Once the URL passes, the empty key is the next failure, reported ahead of the signature.
  EXPECT_EQ(errorOf(verifyManifest(m, "")), "invalid update public key");
  // The signature's own decoding error, naming the offset of the bad byte.
  auto decoderError = kestrivale::decodeBase64(m.Signature).error().text;
  // With the default key, the signature's decoding error is passed through as it is rather than
  // turned into "invalid manifest signature".
  EXPECT_EQ(errorOf(verifyManifest(m)), decoderError);
  // Offset 3 is the space in "not base64!", the first byte outside the Base64 alphabet.
  EXPECT_EQ(decoderError, "illegal base64 data at input byte 3");
}

TEST(VerifyManifest, SignatureCoversExactlyTheSignedMessage) {
  const updateManifest good = signedFor("https://updates.example/x.dmg");
  const std::string sig = kestrivale::decodeBase64(good.Signature).value();
  // The raw signature is 64 bytes, and the length cases below go one byte either way.
  ASSERT_EQ(sig.size(), 64u);

  // Copies the good manifest and gives it the given raw bytes as its Base64 signature.
  auto withSignature = [&](const std::string& raw) {
    updateManifest m = good;
    m.Signature = kestrivale::encodeBase64(raw);
    return m;
  };
  // Copies the good manifest and edits one signed field, keeping the old signature.
  auto changed = [&](auto edit) {
    updateManifest m = good;
    edit(m);
    return m;
  };
  struct Case {
    std::string name;
    updateManifest m;
  };
  // Each case must give "invalid manifest signature": wrong lengths, one flipped bit, any signed
  // field changed, a signature over the message plus a line feed, and one over the message's
  // SHA-256 hex. Together they show the signature covers the exact message bytes, with no framing
  // and no prehashing.
  const Case refused[] = {
      {"63 bytes", withSignature(sig.substr(0, 63))},
      {"65 bytes", withSignature(sig + "x")},
      {"empty", withSignature("")},
      {"flipped bit", withSignature(std::string(1, static_cast<char>(sig[0] ^ 1)) + sig.substr(1))},
      {"version", changed([](updateManifest& m) { m.Version = "1.2.5"; })},
      {"url", changed([](updateManifest& m) { m.URL += "x"; })},
      {"checksum", changed([](updateManifest& m) { m.SHA256[0] = m.SHA256[0] == '0' ? '1' : '0'; })},
      {"trailing line feed", withSignature(kvtest::signWithDevKey(kestrivale::signedMessage(good) + "\n"))},
      {"prehashed", withSignature(kvtest::signWithDevKey(kvtest::sha256Hex(kestrivale::signedMessage(good))))},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(verifyManifest(c.m)), "invalid manifest signature");
  }
  // The signature may be wrapped like any standard Base64 text.
  updateManifest wrapped = good;
  // Offset 40 lies inside the 88-character Base64 text of a 64-byte signature, and the CRLF there
  // is skipped on decoding.
  wrapped.Signature.insert(40, "\r\n");
  EXPECT_TRUE(verifyManifest(wrapped));
}

TEST(VerifyManifest, ChecksumInCapitalsVerifiesOnlyWhenSignedLowerCase) {
  std::string upper = kChecksum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards that the hash holds at least one letter a to f. Otherwise upper-casing would change
  // nothing and the test would prove nothing.
  ASSERT_NE(upper, kChecksum);

  updateManifest m{"1.2.4", "https://updates.example/x.dmg", upper, ""};
  m.Signature = kestrivale::encodeBase64(kvtest::signWithDevKey("1.2.4\nhttps://updates.example/x.dmg\n" + kChecksum));
  // The manifest carries capitals but was signed over the lower-case hash. It verifies because the
  // signed message lower-cases the checksum.
  EXPECT_TRUE(verifyManifest(m));
  m.Signature = kestrivale::encodeBase64(kvtest::signWithDevKey("1.2.4\nhttps://updates.example/x.dmg\n" + upper));
  // A signature over the capitals fails, because the message that is checked is built from the
  // lower-cased hash.
  EXPECT_EQ(errorOf(verifyManifest(m)), "invalid manifest signature");
}

// Downloads into a fresh data directory from a fresh feed server.
class DownloadTest : public ::testing::Test {
 protected:
  TempDir dir;
  kvtest::ScopedEnv env;
  std::unique_ptr<FeedServer> server;
  // 300003 bytes ending in "end", so a copy cut short differs from the whole image.
  std::string image = std::string(300000, 'i') + "end";
  std::string updates;

  void SetUp() override {
    kvtest::writeText(dir / "image.dmg", image);
    // Points the data directory into the temporary folder. The updates folder is then data/updates
    // below it, and the download creates it.
    env.set("KESTRIVALE_TRAY_DATA_DIR", dir / "data");
    updates = dir / "data/updates";
    // The server serves the temporary folder's files, so image.dmg and any file a test writes
    // there can be downloaded.
    server = std::make_unique<FeedServer>(dir.path());
  }
  // Returns a signed manifest for image.dmg at the given version. The query string steers the feed
  // server's reply (status, redirects, stalls) without changing which file is served.
  updateManifest manifest(const std::string& version, const std::string& query = "") {
    return kvtest::manifestFor(*server, version, "/image.dmg" + query, image);
  }
  static auto deadlineIn(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
};

TEST_F(DownloadTest, WritesTheVerifiedImageWithPrivateModes) {
  auto path = downloadInstaller(deadlineIn(20s), manifest("1.2.4"));
  ASSERT_TRUE(path) << path.error().text;
  // The final file sits in the updates folder, under a name built from the manifest's version.
  EXPECT_EQ(*path, updates + "/Kestrivale-1.2.4.dmg");
  EXPECT_EQ(kvtest::readText(*path), image);
  // The image is owner-only at 0600, and both the data folder and the updates folder are created
  // 0700.
  EXPECT_EQ(kvtest::fileMode(*path), 0600u);
  EXPECT_EQ(kvtest::fileMode(dir / "data"), 0700u);
  EXPECT_EQ(kvtest::fileMode(updates), 0700u);
  // The body is written to a .part file that is renamed on success, so no part file is left
  // behind.
  EXPECT_FALSE(kvtest::exists(*path + ".part"));
}

TEST_F(DownloadTest, AcceptsCapitalsRedirectsAndAnEmptyImage) {
  // chain=3 makes the server redirect before serving the image, and the checksum in capitals is
  // still accepted.
  updateManifest upper = manifest("1.2.4", "?chain=3");
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = downloadInstaller(deadlineIn(20s), upper);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(kvtest::readText(*path), image);

  kvtest::writeText(dir / "empty.dmg", "");
  // An empty image whose checksum is the SHA-256 of the empty string is valid: a zero-length body
  // still completes and is renamed into place.
  auto empty = downloadInstaller(deadlineIn(20s), kvtest::manifestFor(*server, "0.0.1", "/empty.dmg", ""));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(kvtest::readText(*empty), "");
}

TEST_F(DownloadTest, ReusesAPartFileAndReplacesWhatStandsAtTheFinalPath) {
  const std::string part = updates + "/Kestrivale-1.2.4.dmg.part";
  const std::string final = updates + "/Kestrivale-1.2.4.dmg";
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"an image of the same version", [](const std::string& p) { kvtest::writeText(p, "old image", 0600); }},
      {"an empty folder", [](const std::string& p) { ASSERT_TRUE(kestrivale::makeFolders(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a missing data folder, so no case sees another's leftovers.
    kvtest::removeAll(dir / "data");
    ASSERT_TRUE(kestrivale::makeFolders(updates));
    kvtest::writeText(part, std::string(400000, 'p'), 0640);  // longer than the image: must be truncated
    // Puts a file or an empty folder at the final path. Either one is replaced when the part file
    // is renamed.
    c.make(final);
    // Another version's image shares the folder and must be left untouched.
    kvtest::writeText(updates + "/Kestrivale-1.2.2.dmg", "another version", 0600);

    auto path = downloadInstaller(deadlineIn(20s), manifest("1.2.4"));
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, final);
    EXPECT_EQ(kvtest::readText(*path), image);
    EXPECT_EQ(kvtest::fileMode(*path), 0640u);  // the reused part file keeps its mode
    EXPECT_FALSE(kvtest::exists(part));
    EXPECT_EQ(kvtest::readText(updates + "/Kestrivale-1.2.2.dmg"), "another version");
  }
}

TEST_F(DownloadTest, NonOkAnswerTouchesNothing) {
  struct Case {
    std::string query, error;
  };
  // Any status other than 200 fails, including other 2xx codes. The error carries the code and the
  // reason phrase.
  const Case cases[] = {
      {"?status=404", "download returned 404 Not Found"},
      {"?status=500&reason=Broken%20Mirror", "download returned 500 Broken Mirror"},
      {"?rawstatus=410", "download returned 410 Gone"},
      {"?status=204", "download returned 204 No Content"},
      // Not redirects to follow, even with a Location to the image.
      {"?status=304&location=/image.dmg", "download returned 304 Not Modified"},
      {"?status=300&location=/image.dmg", "download returned 300 Multiple Choices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto path = downloadInstaller(deadlineIn(20s), manifest("1.2.4", c.query));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, c.error);
    // The data folder is made only after a 200 answer arrives, so a refused answer leaves nothing
    // on disk.
    EXPECT_FALSE(kvtest::exists(dir / "data"));
  }
}

TEST_F(DownloadTest, ChecksumMismatchRemovesThePartFile) {
  auto withChecksum = [&](const std::string& sum) {
    updateManifest m = manifest("1.2.4");
    m.SHA256 = sum;
    return m;
  };
  const std::string good = kvtest::sha256Hex(image);
  // A wrong hash, 62 or 66 characters, a non-hex last digit, 63 characters and an empty string.
  // Each is reported as a mismatch after the download rather than refused up front.
  const std::string cases[] = {
      kvtest::sha256Hex("other bytes"), good.substr(0, 62), good + "00",
      good.substr(0, 63) + "g",         good.substr(0, 63), "",
  };
  for (const auto& sum : cases) {
    SCOPED_TRACE(sum);
    auto path = downloadInstaller(deadlineIn(20s), withChecksum(sum));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "update checksum mismatch");
    // Neither the part file nor the final file survives a mismatch.
    EXPECT_FALSE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg.part"));
    EXPECT_FALSE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg"));
  }
}

TEST_F(DownloadTest, BodyIsCutAtTheCapWithoutAnError) {
  const uint64_t cap = 1000;
  // The whole image no longer matches: the copy stopped at the cap.
  auto whole = downloadInstaller(deadlineIn(20s), manifest("1.2.4"), cap);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text, "update checksum mismatch");
  EXPECT_FALSE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg.part"));

  // A manifest naming exactly the first cap bytes is satisfied.
  updateManifest m =
      kvtest::signedManifest({"1.2.4", server->url("/image.dmg"), kvtest::sha256Hex(image.substr(0, cap)), ""});
  // With the checksum of the first 1000 bytes, the capped copy verifies and is kept as the
  // installer.
  auto cut = downloadInstaller(deadlineIn(20s), m, cap);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(kvtest::readText(*cut), image.substr(0, cap));
}

TEST_F(DownloadTest, TransferFailuresRemoveThePartFile) {
  // Stalls after 1000 bytes until the deadline passes.
  const auto start = std::chrono::steady_clock::now();
  auto stalled = downloadInstaller(start + 800ms, manifest("1.2.4", "?hold=1&send=1000"));
  ASSERT_FALSE(stalled);
  // Ten seconds leaves slack over the 800 ms deadline while still showing that the deadline, not
  // the 20 s used elsewhere, ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg.part"));
  EXPECT_TRUE(kvtest::exists(updates));  // the head came: the folder was made

  // The server breaks off this response partway through the body, so the transfer fails and its
  // part file is removed.
  auto cut = downloadInstaller(deadlineIn(20s), manifest("1.2.4", "?cut=5000"));
  ASSERT_FALSE(cut);
  EXPECT_FALSE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg.part"));

  // A full disk: the part file's writes fail with ENOSPC midway.
  ASSERT_EQ(::symlink("/dev/full", (updates + "/Kestrivale-1.2.4.dmg.part").c_str()), 0);
  auto full = downloadInstaller(deadlineIn(20s), manifest("1.2.4"));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().text.find("No space left on device"), std::string::npos) << full.error().text;
  struct stat st {};
  // lstat sees the symlink itself rather than its target, so this shows the link at the part path
  // was removed.
  EXPECT_NE(::lstat((updates + "/Kestrivale-1.2.4.dmg.part").c_str(), &st), 0);
  EXPECT_FALSE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg"));

  // A deadline that is already gone: nothing is asked, nothing made.
  kvtest::removeAll(dir / "data");
  // start is already past, so the call fails before any request is made and before the data folder
  // is created.
  auto late = downloadInstaller(start, manifest("1.2.4"));
  ASSERT_FALSE(late);
  EXPECT_FALSE(kvtest::exists(dir / "data"));
}

TEST_F(DownloadTest, RefusedSchemesAndVersionsMakeNoFolder) {
  updateManifest toFile = manifest("1.2.4", "?status=302&location=file://" + dir / "image.dmg");
  EXPECT_FALSE(downloadInstaller(deadlineIn(20s), toFile));

  // A parent reference, a slash and an embedded NUL are refused. The length-6 constructor keeps
  // the NUL inside the string. The version is checked before any folder is made, since it becomes
  // part of a file name.
  for (const auto& version : std::vector<std::string>{"../../escape", "1.2/4", std::string("1.2\0.4", 6)}) {
    SCOPED_TRACE(version);
    auto path = downloadInstaller(deadlineIn(20s), manifest(version));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "invalid update version");
  }
  EXPECT_FALSE(kvtest::exists(dir / "data"));
  EXPECT_FALSE(kvtest::exists(dir / "escape.dmg.part"));
}

TEST_F(DownloadTest, FolderAndFileFailuresReportAndKeepWhatStands) {
  // A file where the updates folder should be.
  ASSERT_TRUE(kestrivale::makeFolders(dir / "data"));
  // A regular file occupies the updates path, so creating the folder fails. The error names the
  // path, and the file is kept as it was.
  kvtest::writeText(updates, "not a folder");
  auto noFolder = downloadInstaller(deadlineIn(20s), manifest("1.2.4"));
  ASSERT_FALSE(noFolder);
  EXPECT_NE(noFolder.error().text.find(updates), std::string::npos) << noFolder.error().text;
  EXPECT_EQ(kvtest::readText(updates), "not a folder");
  ::unlink(updates.c_str());

  // A folder where the part file should be: it cannot be opened, and stays.
  ASSERT_TRUE(kestrivale::makeFolders(updates + "/Kestrivale-1.2.4.dmg.part"));
  auto noPart = downloadInstaller(deadlineIn(20s), manifest("1.2.4"));
  ASSERT_FALSE(noPart);
  // The open error names the part file.
  EXPECT_NE(noPart.error().text.find("Kestrivale-1.2.4.dmg.part"), std::string::npos) << noPart.error().text;
  EXPECT_TRUE(kvtest::exists(updates + "/Kestrivale-1.2.4.dmg.part"));
  ::rmdir((updates + "/Kestrivale-1.2.4.dmg.part").c_str());

  // A non-empty folder at the final path: the rename fails, the verified
  // part file stays for the next attempt.
  ASSERT_TRUE(kestrivale::makeFolders(updates + "/Kestrivale-1.2.4.dmg/inner"));
  auto noRename = downloadInstaller(deadlineIn(20s), manifest("1.2.4"));
  ASSERT_FALSE(noRename);
  EXPECT_NE(noRename.error().text.find("rename"), std::string::npos) << noRename.error().text;
  EXPECT_EQ(kvtest::readText(updates + "/Kestrivale-1.2.4.dmg.part"), image);
}

}  // namespace
