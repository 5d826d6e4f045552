/*
 * Checks a command-line parser by feeding it argument lists and comparing the result code, the
 * variables the options are bound to and the diagnostic text. An option is registered with the
 * address of a variable or with a callback, and Parse then delivers the values there. On an error
 * the diagnostic is a line naming the cause followed by the usage text; a request for help gives
 * the usage alone. The last test covers the integer parser by itself, which returns an empty
 * string for success and otherwise the reason.
 */
#include "app/util/flags.h"

#include <gtest/gtest.h>

namespace util {
namespace {

class FlagsTest : public ::testing::Test {
 protected:
  FlagsTest() : flags_("prog") {
    // Registered in the body, when binDir_ and port_ exist: both are declared after flags_, which
    // keeps their addresses.
    flags_.String("binDir", &binDir_, "", "dir for image processing executables");
    flags_.Int("port", &port_, 8080, "server port");
  }
  FlagSet::Result Parse(std::vector<std::string> args) { return flags_.Parse(args, &diag_); }

  FlagSet flags_;
  std::string binDir_;
  int64_t port_ = 0;
  std::string diag_;
};

TEST_F(FlagsTest, SyntaxForms) {
  // 0x1F90 is 4096 + 3840 + 144 = 8080. One dash or two, and = or a separate argument, mean the
  // same.
  EXPECT_EQ(FlagSet::Result::kOk, Parse({"--port=0x1F90", "-binDir", "a b"}));
  EXPECT_EQ(8080, port_);
  EXPECT_EQ("a b", binDir_);
  EXPECT_EQ(FlagSet::Result::kOk, Parse({"-port", "010", "plain", "-port", "junk"}));
  EXPECT_EQ(8, port_);  // octal, and nothing after the first plain argument is read
  // After -- even an undefined option is a plain argument, so this is no error.
  EXPECT_EQ(FlagSet::Result::kOk, Parse({"--", "-nosuch"}));
  EXPECT_EQ(FlagSet::Result::kOk, Parse({"-binDir="}));
  EXPECT_EQ("", binDir_);
}

TEST_F(FlagsTest, ErrorLinesComeBeforeTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-port", "12ab"}, "invalid value \"12ab\" for flag -port: parse error"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& [args, line] : cases) {
    EXPECT_EQ(FlagSet::Result::kError, Parse(args)) << line;
    // Compared in full although the cases share diag_, so Parse must replace the text, not add to
    // it.
    EXPECT_EQ(line + "\n" + flags_.Usage(), diag_);
  }
  EXPECT_EQ(FlagSet::Result::kHelp, Parse({"--help"}));
  EXPECT_EQ(flags_.Usage(), diag_);
}

TEST_F(FlagsTest, UsageText) {
  EXPECT_EQ(
      "Usage of prog:\n"
      "  -binDir string\n    \tdir for image processing executables\n"
      "  -port int\n    \tserver port (default 8080)\n",
      flags_.Usage());
}

TEST(FlagsBoolTest, SwitchNeverTakesTheNextArgument) {
  FlagSet flags("prog");
  bool on = false;
  std::string dir;
  flags.Bool("allow", &on, false, "a switch");
  flags.String("dir", &dir, "", "a folder");
  std::string diag;
  EXPECT_EQ(FlagSet::Result::kOk, flags.Parse({"-allow", "-dir", "x"}, &diag));
  EXPECT_TRUE(on);
  EXPECT_EQ("x", dir);
  EXPECT_EQ(FlagSet::Result::kOk, flags.Parse({"--allow=false"}, &diag));
  EXPECT_FALSE(on);
  EXPECT_EQ(FlagSet::Result::kOk, flags.Parse({"-allow", "false"}, &diag));
  EXPECT_TRUE(on);  // "false" is the first plain argument, not the switch's value
  EXPECT_EQ(FlagSet::Result::kError, flags.Parse({"-allow=maybe"}, &diag));
  EXPECT_EQ(0u, diag.find("invalid boolean value \"maybe\" for -allow: parse error\n"));
  EXPECT_EQ("Usage of prog:\n  -allow\n    \ta switch\n  -dir string\n    \ta folder\n", flags.Usage());
}

TEST(FlagsFuncTest, EveryValueIsHandedOverAndARefusalIsAnError) {
  FlagSet flags("prog");
  std::vector<std::string> seen;
  // An empty return accepts the value; other text refuses it and becomes the reason at the end of
  // the error line.
  flags.Func("allow", "an origin; repeatable", [&](const std::string& v) -> std::string {
    if (v == "bad") return "not an origin";
    seen.push_back(v);
    return "";
  });
  std::string diag;
  EXPECT_EQ(FlagSet::Result::kOk, flags.Parse({"-allow", "a", "--allow=b", "-allow", ""}, &diag));
  EXPECT_EQ((std::vector<std::string>{"a", "b", ""}), seen);
  EXPECT_EQ(FlagSet::Result::kError, flags.Parse({"-allow", "bad"}, &diag));
  EXPECT_EQ("invalid value \"bad\" for flag -allow: not an origin\n" + flags.Usage(), diag);
  EXPECT_EQ(FlagSet::Result::kError, flags.Parse({"-allow"}, &diag));
  EXPECT_EQ(0u, diag.find("flag needs an argument: -allow\n"));
  EXPECT_EQ("Usage of prog:\n  -allow value\n    \tan origin; repeatable\n", flags.Usage());
}

TEST(FlagsHideTest, AHiddenOptionWorksButIsNotInTheUsage) {
  FlagSet flags("prog");
  int64_t shown = 0, hidden = 0;
  flags.Int("shown", &shown, 1, "a documented option");
  flags.Int("secret", &hidden, 60, "for tests");
  flags.Hide("secret");
  std::string diag;
  ASSERT_EQ(FlagSet::Result::kOk, flags.Parse({"-secret", "5", "-shown=2"}, &diag));
  EXPECT_EQ(5, hidden);
  EXPECT_EQ(2, shown);
  EXPECT_EQ("Usage of prog:\n  -shown int\n    \ta documented option (default 1)\n", flags.Usage());
}

TEST(ParseInt64Test, Bases) {
  // 017620 has a leading 0 and is read as octal: 4096 + 3584 + 384 + 16 = 8080. The smallest value
  // is a case of its own because its magnitude is one more than the largest positive int64_t.
  const std::pair<const char*, int64_t> ok[] = {{"8080", 8080}, {"0x1f90", 8080}, {"017620", 8080}, {"-1", -1},
                                                {"+7", 7},      {"0", 0},         {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : ok) {
    int64_t got = 0;
    EXPECT_EQ("", ParseInt64(text, &got)) << text;
    EXPECT_EQ(want, got) << text;
  }
  int64_t v;
  EXPECT_EQ("parse error", ParseInt64("", &v));
  // The leading 0 selects octal, where 8 is no digit.
  EXPECT_EQ("parse error", ParseInt64("08", &v));
  EXPECT_EQ("parse error", ParseInt64("0x", &v));
  EXPECT_EQ("value out of range", ParseInt64("9223372036854775808", &v));
}

}  // namespace
}  // namespace util
