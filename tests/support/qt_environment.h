#pragma once
// One QApplication for a whole test binary whose main() is not ours (the
// simulated device's), made before the first test and gone before the leak check.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace oskadi::test {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "oskadi-tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

inline const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace oskadi::test
