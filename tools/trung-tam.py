#!/usr/bin/env python3
"""Stand-in central server for the demo and the end-to-end tests.

The server lives in the package next to this file (tools/trung_tam/); its
docstring lists what it answers. Run this file: --help shows the options.
"""
from trung_tam.may_chu import main

if __name__ == "__main__":
    main()
