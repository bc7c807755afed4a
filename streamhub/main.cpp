// The server executable: everything a server does lives in the server core.
#include "connection/compatibility_items.h"
#include "streamhub_core/streamhub_main.h"

// The compatibility table this program declares: the same as the library's.
ec2::WmCompatibilityItemList localCompatibilityItems()
{
    return ec2::localCompatibilityItems();
}

int main(int argc, char** argv)
{
    return streamHubMain(argc, argv);
}
