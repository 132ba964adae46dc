// GoogleTest fixture over the fake firmware: a fresh firmware per test,
// installed as the stub's `system_table`, with the log level at its start
// value.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "efi_stub/core/log.h"
#include "efi_stub/tests/fake_firmware.h"

class firmware_test : public ::testing::Test {
 protected:
  void SetUp() override
  {
    fw.install();
    log_level = 7;
  }
  void TearDown() override { log_level = 7; }

  // A levelled message as the console shows it.
  static std::string logged(const std::string &text)
  {
    std::string out = "EFI stub: ";
    for (char c : text) {
      if (c == '\n')
        out += '\r';
      out += c;
    }
    return out;
  }

  fake_firmware fw;
};
