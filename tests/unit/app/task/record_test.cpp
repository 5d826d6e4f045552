/*
 * Checks the text form of a backup record and its storage in a file. Most tests start from one
 * filled-in compressed record, format it, and either parse it back and compare fields or damage
 * the text and expect the parser to refuse it whole. Optional fields are left out when unset, so
 * older texts must still parse and give the defaults. The file tests write with WriteRecord and
 * expect ReadRecord to tell a missing record from an invalid one.
 */
#include "app/task/record.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace task {
namespace {

// The tests below search the formatted text for these very values, such as "size 123456" and "mode
// 640" (the mode is in octal), so a value changed here must be changed there too. The two hashes
// differ, so that swapping them would show.
BackupRecord compressedRecord() {
  BackupRecord r;
  r.state = RecordState::kCompressed;
  r.size = 123456;
  r.mtimeNs = 1700000000123456789;
  r.mode = 0640;
  r.compressedSize = 4567;
  r.sha256 = std::string(64, 'a');
  r.originalSha256 = std::string(64, 'b');
  return r;
}

TEST(BackupRecordTest, RoundTripsEveryState) {
  for (RecordState state :
       {RecordState::kCompressing, RecordState::kCompressed, RecordState::kRestoring, RecordState::kRestored}) {
    BackupRecord r = compressedRecord();
    r.state = state;
    BackupRecord back;
    ASSERT_TRUE(ParseRecord(FormatRecord(r), &back)) << FormatRecord(r);
    EXPECT_EQ(state, back.state);
    EXPECT_EQ(r.size, back.size);
    EXPECT_EQ(r.mtimeNs, back.mtimeNs);
    EXPECT_EQ(r.mode, back.mode);
    EXPECT_EQ(r.originalSha256, back.originalSha256);
    if (state == RecordState::kCompressed) {
      EXPECT_EQ(r.compressedSize, back.compressedSize);
      EXPECT_EQ(r.sha256, back.sha256);
    }
  }
}

TEST(BackupRecordTest, AnyRecordCutShortOrAlteredIsRefused) {
  const std::string good = FormatRecord(compressedRecord());
  BackupRecord out;
  // Cuts at every length from 0 up to one byte short of the whole, so even a text that lacks only
  // its final newline must be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseRecord(good.substr(0, n), &out)) << "cut at " << n;
  }
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // If the searched text is not there, find returns npos and replace throws, so a stale literal
    // stops the test instead of quietly trying the unaltered record.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Covers an unknown state, numbers that do not parse, a mode digit outside octal, hashes that
  // are not 64 lower-case hex digits, unknown, repeated and missing fields, text after the end
  // line, and a wrong heading.
  const std::string bad[] = {
      replaced("state compressed", "state done"),
      replaced("size 123456", "size -1"),
      replaced("size 123456", "size 12x"),
      replaced("mode 640", "mode 9"),
      replaced("compressed_sha256 " + std::string(64, 'a'), "compressed_sha256 " + std::string(63, 'a')),
      replaced("compressed_sha256 " + std::string(64, 'a'), "compressed_sha256 " + std::string(64, 'A')),
      replaced("end\n", "colour red\nend\n"),
      replaced("end\n", "size 1\nend\n"),
      good + "size 1\n",
      replaced("compressed_size 4567\n", ""),
      replaced("compress-server", "other"),
      replaced("original_sha256 " + std::string(64, 'b'), "original_sha256 " + std::string(64, 'B')),
      replaced("original_sha256 " + std::string(64, 'b'), "original_sha256 "),
      replaced("end\n", "original_sha256 " + std::string(64, 'c') + "\nend\n"),
  };
  // A record of an earlier version has no hash of the original, and reads.
  ASSERT_TRUE(ParseRecord(replaced("original_sha256 " + std::string(64, 'b') + "\n", ""), &out));
  EXPECT_EQ("", out.originalSha256);
  for (const auto& text : bad) EXPECT_FALSE(ParseRecord(text, &out)) << text;
}

TEST(BackupRecordTest, APathIsKeptWhatEverItHoldsAndOlderRecordsHaveNone) {
  // Records written before paths were kept still read, with no path.
  BackupRecord out;
  ASSERT_TRUE(ParseRecord(FormatRecord(compressedRecord()), &out));
  EXPECT_EQ("", out.path);
  EXPECT_EQ(std::string::npos, FormatRecord(compressedRecord()).find("path"));

  for (const std::string& path : {std::string("/home/me/\xe5\x86\x99\xe7\x9c\x9f/a b.png"),
                                 std::string("/odd/new\nline end\n/x.png"), "/" + std::string(4000, 'p')}) {
    // The path is written as Base64, so the line breaks in the second path cannot split its line.
    // The third path, 4001 bytes long, shows that a long one is not cut.
    BackupRecord r = compressedRecord();
    r.path = path;
    BackupRecord back;
    ASSERT_TRUE(ParseRecord(FormatRecord(r), &back));
    EXPECT_EQ(path, back.path);
    testutil::TempDir dir;
    const std::string file = dir.Path() + "/r.rec";
    ASSERT_TRUE(WriteRecord(file, r).IsOk());
    ASSERT_EQ(RecordRead::kOk, ReadRecord(file, &back));
    EXPECT_EQ(path, back.path);
  }
  BackupRecord kept;
  kept.state = RecordState::kKept;
  kept.path = "/a.png";
  ASSERT_TRUE(ParseRecord(FormatRecord(kept), &out));
  EXPECT_EQ(RecordState::kKept, out.state);
  // Not a path: relative, empty or not Base64.
  for (const char* bad : {"path YQ==\n", "path \n", "path !!\n"}) {
    std::string text = FormatRecord(compressedRecord());
    // The bad line goes in just before the closing line, so the rest of the record stays well
    // formed and only that line can cause the refusal. YQ== is the Base64 of "a", a relative path.
    text.insert(text.find("end\n"), bad);
    EXPECT_FALSE(ParseRecord(text, &out)) << bad;
  }
}

TEST(BackupRecordTest, GroupAttributesAndThePutBackNameRoundTripAndOlderRecordsStillLoad) {
  // A record as older versions wrote it: no group, no attributes, no
  // put-back name (so the tools ran on the file itself).
  const std::string older =
      "compress-server backup record 1\nstate compressing\nsize 10\nmtime_ns 5\nmode 644\nend\n";
  BackupRecord out;
  ASSERT_TRUE(ParseRecord(older, &out));
  EXPECT_EQ(RecordState::kCompressing, out.state);
  EXPECT_EQ(-1, out.attrs.gid);
  EXPECT_TRUE(out.attrs.xattrs.empty());
  EXPECT_EQ("", out.putBackName);
  EXPECT_EQ("", out.sha256);

  for (RecordState state : {RecordState::kCompressing, RecordState::kChanged, RecordState::kCompressed}) {
    BackupRecord r = compressedRecord();
    r.state = state;
    r.attrs.gid = 100;
    // The second value contains zero bytes, so its length of 12 is given; without it the string
    // would end at the first zero. The last attribute has an empty value, which must come back as
    // present but empty.
    r.attrs.xattrs = {{"user.note", "holiday"},
                      {"system.posix_acl_access", std::string("\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff", 12)},
                      {"user.empty", ""}};
    r.putBackName = ".tmp-0123456789abcdef-7";
    BackupRecord back;
    ASSERT_TRUE(ParseRecord(FormatRecord(r), &back)) << FormatRecord(r);
    EXPECT_EQ(state, back.state);
    EXPECT_EQ(r.attrs, back.attrs);
    EXPECT_EQ(r.putBackName, back.putBackName);
    EXPECT_EQ(r.compressedSize, back.compressedSize);  // a compressing record knows its result once it has one
    EXPECT_EQ(r.sha256, back.sha256);
  }
  // A compressing record before its result is known has neither field.
  BackupRecord begun = compressedRecord();
  begun.state = RecordState::kCompressing;
  // Only the hash is cleared and compressedSize still holds 4567, so the empty hash alone marks
  // the result as unknown.
  begun.sha256.clear();
  ASSERT_TRUE(ParseRecord(FormatRecord(begun), &out));
  EXPECT_EQ("", out.sha256);

  for (const char* bad : {"group -1\n", "group x\n", "xattrs dXNlci5h\n", "xattrs :YQ==\n", "xattrs !!:YQ==\n",
                          "put_back_name tmp\n", "put_back_name ./../x\n", "put_back_name .\n",
                          "compressed_size 5\n"}) {
    std::string text = FormatRecord(begun);
    // dXNlci5h is the Base64 of "user.a", so that entry has a name but no colon or value, and the
    // next has a value but no name. Of the put-back names, tmp lacks the leading dot, ./../x
    // contains slashes and a lone dot names the directory itself.
    text.insert(text.find("end\n"), bad);
    EXPECT_FALSE(ParseRecord(text, &out)) << bad;
  }
}

TEST(BackupRecordTest, WhatThePutBackLeftAndWhenRoundTripAndOlderRecordsHaveNone) {
  // Records written before these were kept still read, with none.
  BackupRecord out;
  ASSERT_TRUE(ParseRecord(FormatRecord(compressedRecord()), &out));
  EXPECT_EQ(0u, out.outputIno);
  EXPECT_EQ(0, out.compressedAtNs);
  EXPECT_EQ(std::string::npos, FormatRecord(compressedRecord()).find("output_"));

  BackupRecord r = compressedRecord();
  // This is 2^64 - 1, the largest value an unsigned 64-bit field holds; the list below tries 2^64,
  // which must be refused rather than wrap to 0.
  r.outputIno = 18446744073709551615ull;  // some file systems use every bit
  r.outputMtimeNs = -5;                   // a time before the epoch is a time
  r.compressedAtNs = 1800000000000000001;
  ASSERT_TRUE(ParseRecord(FormatRecord(r), &out)) << FormatRecord(r);
  EXPECT_EQ(r.outputIno, out.outputIno);
  EXPECT_EQ(r.outputMtimeNs, out.outputMtimeNs);
  EXPECT_EQ(r.compressedAtNs, out.compressedAtNs);

  // The inode and its time come together; numbers are numbers.
  for (const char* bad : {"output_ino 7\n", "output_mtime_ns 7\n", "output_ino 0\noutput_mtime_ns 1\n",
                          "output_ino -7\noutput_mtime_ns 1\n", "output_ino 7x\noutput_mtime_ns 1\n",
                          "output_ino 18446744073709551616\noutput_mtime_ns 1\n", "compressed_at_ns 0\n",
                          "compressed_at_ns soon\n"}) {
    std::string text = FormatRecord(compressedRecord());
    // Zero means "not recorded" for the inode and for the compression time, and is expressed by
    // leaving the line out. A written 0 is therefore refused, even when the inode comes with its
    // time.
    text.insert(text.find("end\n"), bad);
    EXPECT_FALSE(ParseRecord(text, &out)) << bad;
  }
}

TEST(BackupRecordTest, WriteIsDurableAndAPartialTemporaryFileIsIgnored) {
  testutil::TempDir dir;
  // L2E= is the Base64 of "/a".
  const std::string path = dir.Path() + "/L2E=.rec";
  BackupRecord out;
  EXPECT_EQ(RecordRead::kMissing, ReadRecord(path, &out));

  BackupRecord first = compressedRecord();
  first.state = RecordState::kCompressing;
  ASSERT_TRUE(WriteRecord(path, first).IsOk());
  // A crash between writing the temporary file and renaming it leaves the
  // half-written temporary file beside the old record: only the record counts.
  const std::string next = FormatRecord(compressedRecord());
  testutil::WriteFile(dir.Path() + "/.L2E=.rec.999-0.tmp", next.substr(0, next.size() / 2));
  ASSERT_EQ(RecordRead::kOk, ReadRecord(path, &out));
  EXPECT_EQ(RecordState::kCompressing, out.state);

  ASSERT_TRUE(WriteRecord(path, compressedRecord()).IsOk());
  ASSERT_EQ(RecordRead::kOk, ReadRecord(path, &out));
  EXPECT_EQ(RecordState::kCompressed, out.state);

  // Dropping one byte, the final newline, is enough to make the record invalid, and that must not
  // be reported as a missing file.
  testutil::WriteFile(path, next.substr(0, next.size() - 1));
  EXPECT_EQ(RecordRead::kInvalid, ReadRecord(path, &out));
}

TEST(BackupRecordTest, Sha256OfAFile) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path() + "/abc", "abc");
  std::string hex;
  ASSERT_TRUE(Sha256File(dir.Path() + "/abc", &hex).IsOk());
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
  EXPECT_FALSE(Sha256File(dir.Path() + "/missing", &hex).IsOk());
}

}  // namespace
}  // namespace task
