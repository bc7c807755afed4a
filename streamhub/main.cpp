// The server executable: everything a server does lives in the server core.
#include "streamhub_core/streamhub_main.h"

int main(int argc, char** argv)
{
    return streamHubMain(argc, argv);
}
