/*
 * Proves that the public header compiles as C, and returns 1 if the version record or status
 * values differ.
 */
#include <qeldc.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const QelLibraryVersion *v = qeldcGetLibVersion();
    QelStatus s = qelStatusOk;
    if (v == NULL || v->major != 2022 || strcmp(v->name, "qelDC SSE4.2 (m7)") != 0) return 1;
    if (s != 0 || qelStatusBrokenStream != -214) return 1;
    printf("%s %s\n", v->name, v->version);
    return 0;
}
