// The source of orvek_test_pch, which only carries the shared precompiled headers.
