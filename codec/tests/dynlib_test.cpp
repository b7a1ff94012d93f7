/*
 * Checks that loading a shared library and looking up a symbol either work or raise an error
 * naming what was tried. It then checks that LoadedOnce runs its loader a single time and hands
 * back the kept table or rethrows the kept failure. The loader tests use the real C library, so
 * they need a system where libc.so.6 can be opened.
 */
#include "codec/dynlib.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace {

namespace dynlib = qz_codec_core::dynlib;

// Only qz_base::Error is caught; an exception of another type escapes and fails the test.
std::string error_of(const auto& body) {
  try {
    body();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Dynlib, OpeningAndResolvingFailuresNameWhatWasTried) {
  const std::vector<std::string> none = {"libqz-absent.so.1", "libqz-absent.so"};
  EXPECT_EQ(error_of([&] { dynlib::open_first_or_throw(none, "test library"); }),
            R"(failed to dlopen the test library (tried ["libqz-absent.so.1", "libqz-absent.so"]))");

  const std::vector<std::string> libc = {"libc.so.6"};
  const auto lib = dynlib::open_first_or_throw(libc, "C library");
  std::size_t (*strlen_fn)(const char*) = nullptr;
  dynlib::resolve(lib, "strlen", strlen_fn, "C library");
  ASSERT_NE(strlen_fn, nullptr);
  EXPECT_EQ(strlen_fn("four"), 4u);

  void (*missing)() = nullptr;
  const std::string text = error_of([&] { dynlib::resolve(lib, "qz_no_such_symbol", missing, "C library"); });
  // rfind at position 0 is a prefix test; the text after the colon is left open.
  EXPECT_EQ(text.rfind("symbol qz_no_such_symbol missing from the C library: ", 0), 0u) << text;
  EXPECT_NE(text.find("qz_no_such_symbol"), std::string::npos);
}

struct Table {
  int value = 0;
};

class Refused : public qz_base::ErrorType<Refused> {
 public:
  Refused(int code, std::string text) : ErrorType(std::move(text)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Dynlib, LoadedOnceKeepsTheTableOrTheFailureWithItsType) {
  int loads = 0;
  const dynlib::LoadedOnce<Table> ok([&] {
    ++loads;
    return Table{7};
  });
  EXPECT_EQ(ok.get().value, 7);
  // Equal addresses show that both calls return the same stored object, not a fresh copy.
  EXPECT_EQ(&ok.get(), &ok.get());
  EXPECT_EQ(loads, 1);

  const dynlib::LoadedOnce<Table, Refused> failed([&]() -> Table {
    ++loads;
    throw Refused(3, "no driver");
  });
  for (int i = 0; i < 2; ++i) {
    try {
      failed.get();
      ADD_FAILURE() << "the kept failure was not thrown";
    } catch (const Refused& e) {
      EXPECT_EQ(e.code(), 3);
      EXPECT_STREQ(e.what(), "no driver");
    }
  }
  EXPECT_EQ(loads, 2);  // the failing load ran once, not once per caller

  // A failure of another type is not kept: it leaves the constructor.
  auto other = []() -> Table { throw qz_base::Error("other"); };
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_THROW((dynlib::LoadedOnce<Table, Refused>(other)), qz_base::Error);
}

}  // namespace
