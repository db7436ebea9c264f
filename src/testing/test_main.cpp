#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "core/heap_settings.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // RZCAL_TEST_LOCALE runs every test under that locale, the C library's and C++'s alike: with a decimal
  // comma, a number written or read through the locale would show up as a failure.
  if (const char* name = std::getenv("RZCAL_TEST_LOCALE"); name != nullptr && *name != '\0') {
    try {
      std::locale::global(std::locale(name));
      // The system's messages (strerror) stay English, as the tests expect them; numbers are what is tested.
      std::setlocale(LC_MESSAGES, "C");
    } catch (const std::runtime_error&) {
      std::fprintf(stderr, "RZCAL_TEST_LOCALE: the locale %s is not installed (scripts/setup.sh makes de_DE.UTF-8)\n",
                   name);
      return 1;
    }
  }
  rzcal::InitialiseMetadataReading();
  // The tests run the stages in this process: with the executable's heap, so they see (and pay for) the
  // memory the program does.
  rzcal::KeepLargePlanesInHeap();
  return RUN_ALL_TESTS();
}
