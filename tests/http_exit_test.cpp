// A program that ends while one of its threads is in an HTTP request: the request ends as any
// refused request does, and the program exits cleanly instead of crashing on a library that its
// exit tore down under that thread (tests/harness/http_exit_worker.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/harness/process.hpp"

TEST(HttpExit, ARequestStillRunningWhenTheProgramEndsLetsItExitCleanly) {
  qz_test::TempDir dir("qz-http-exit");
  const auto log = dir.path() / "worker.log";
  auto child = qz_test::Child::spawn({QZ_HTTP_EXIT_WORKER}, {}, {}, log);
  const int code = child.wait();
  std::ifstream in(log);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(code, 0) << "the worker program (exit code -1: a signal ended it) said: " << said;
  EXPECT_NE(said.find("the worker's request ended"), std::string::npos) << said;
}
