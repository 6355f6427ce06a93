#pragma once

int main_mode();
