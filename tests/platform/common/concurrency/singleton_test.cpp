#include "common/concurrency/singleton.h"

#include <gtest/gtest.h>

#include <QtCore/QObject>

#include <memory>

namespace {

// Singleton as a second base of a polymorphic class, as the managers use it: the
// registered pointer must come back adjusted to the whole object, and the sanitizer
// build checks that no cast happens before the object exists.
class Registered: public QObject, public Singleton<Registered>
{
public:
    explicit Registered(int value): m_value(value) {}
    virtual int value() const { return m_value; }

private:
    int m_value;
};

TEST(Singleton, FirstObjectIsTheInstanceUntilItIsDestroyed)
{
    ASSERT_EQ(Registered::instance(), nullptr);
    {
        auto first = std::make_unique<Registered>(1);
        EXPECT_EQ(Registered::instance(), first.get());
        EXPECT_EQ(Registered::instance()->value(), 1);
        {
            Registered second(2);   // logged and left unregistered
            EXPECT_EQ(Registered::instance(), first.get());
        }
        EXPECT_EQ(Registered::instance(), first.get());
    }
    EXPECT_EQ(Registered::instance(), nullptr);

    Registered again(3);
    EXPECT_EQ(Registered::instance(), &again);
    EXPECT_EQ(Registered::instance()->value(), 3);
}

} // namespace
