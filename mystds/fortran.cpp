// Fixed-width Fortran strings and byte-order reversal.
#include "mystds/mystds.h"

char* c_str2fortran_str(char* str, int length)
{
    int n = static_cast<int>(strlen(str));
    for (int i = n; i < length; ++i)
        str[i] = ' ';
    return str;
}

char* fortran_str2c_str(char* str, int length)
{
    for (int i = length - 1; i >= 0 && str[i] == ' '; --i)
        str[i] = '\0';
    return str;
}

int Sun2PC(char* cbData, int nSize, int ibyte)
{
    if (ibyte > 32) {
        ShowWarn("varible byte is more than 32", stdout);
        return 0;
    }
    // A negative count or width describes no array, whatever their product;
    // the product is taken in 64 bits so that no large array is cut short.
    if (nSize <= 0 || ibyte <= 0)
        return 1;
    const long long nTotal = static_cast<long long>(nSize) * ibyte;
    char cbTmp[32];
    for (long long i = 0; i < nTotal; i += ibyte) {
        char* element = cbData + i;
        memcpy(cbTmp, element, static_cast<size_t>(ibyte));
        for (int j = 0; j < ibyte; ++j)
            element[j] = cbTmp[ibyte - 1 - j];
    }
    return 1;
}
