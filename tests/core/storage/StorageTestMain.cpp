#include <QCoreApplication>

#include <gtest/gtest.h>

// The stores run on an event loop: QCoro tasks and the preferences' deferred
// writes need a QCoreApplication.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
