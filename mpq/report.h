// Every message that reading an archive prints (report.cpp), each naming
// the archive it concerns.
#pragma once

#include "mpq/archive.h"

void mpq_report_corrupt(const MPQArchive *a);
void mpq_report_short_read(const MPQArchive *a);
void mpq_report_checksum(const MPQArchive *a);
