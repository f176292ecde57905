// velmarod: joins the bzip2-compressed segment files of one HRIT image into one HRIT file.
#include "driver/run.h"
#include "driver/standard_descriptors.h"

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    return static_cast<int>(Run(argc, argv));
}
