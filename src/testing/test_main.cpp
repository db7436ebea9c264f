#include <gtest/gtest.h>

#include "capture/metadata.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  rzcal::InitialiseMetadataReading();
  return RUN_ALL_TESTS();
}
