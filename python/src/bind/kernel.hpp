// The binding kernel: the one road every class and function of the module meets Python by.
#pragma once

#include "blocks.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "entry.hpp"
#include "format.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "python.hpp"
#include "sizes.hpp"
