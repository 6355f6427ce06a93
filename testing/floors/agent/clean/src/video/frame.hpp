#pragma once

int frame_count();
