// NoInternetTime: an internet time source that never starts a request, for the tests whose
// clocks must move only by what they exchange. Test code; any thread.
#pragma once

#include "time/internet_time_fetcher.h"

namespace test {

class NoInternetTime: public ec2::InternetTimeFetcher
{
public:
    bool getTimeAsync(Completion) override { return false; }
    void pleaseStop() override {}
};

} // namespace test
