/* A tiny shared library the dynamic-loading tests open and call into.
   Kept as C so the test executable's source glob (*.cpp) leaves it out. */
int qv_testlib_answer(void)
{
    return 42;
}

int qv_testlib_add(int a, int b)
{
    return a + b;
}

const char qv_testlib_name[] = "qv_testlib";
