// velmarod: joins the bzip2-compressed segment files of one HRIT image into one HRIT file.
#include "driver/process_setup.h"
#include "driver/run.h"

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    SetUpMemory();
    IgnoreFileSizeSignal();
    return static_cast<int>(Run(argc, argv));
}
