// The program that precompiles the test suites' common header; it is never
// run.
int main()
{
    return 0;
}
