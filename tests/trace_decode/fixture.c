/* The object that carries the decoder tests' catalogues; its code is never run. */
int trace_decode_fixture(void);
__attribute__((visibility("default"))) int trace_decode_fixture(void)
{
    return 0;
}
