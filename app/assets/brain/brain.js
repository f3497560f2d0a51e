"use strict";
document.getElementById("brain").dataset.ready = "1";
