// Runs the tests inside a Qt application object, as the program runs, so
// code that posts messages or starts event-loop threads works in tests.

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
