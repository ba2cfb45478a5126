// Kestrune: entry point of the local helper that starts media players for web pages.
#include "TovanaService.h"

int main(int argc, char **argv)
{
    TovanaService service(argc, argv);
    return service.exec();
}
