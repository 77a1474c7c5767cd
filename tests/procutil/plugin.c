/* A library that a process loads and whose stamp it may take as its identity. */
int identity_plugin_answer(void);

int identity_plugin_answer(void)
{
    return 42;
}
