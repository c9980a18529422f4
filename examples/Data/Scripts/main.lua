-- Start-up script: loads the map and sets up the units.

local M = {}

function M.spawn_footman(x, y)
    local u = create_unit("footman", x, y)
    u.health = 100
    u.armor = 2
    u.speed = 270
    if u.health > 150 then
        u.regen = 0.1
    end
    return u
end

function M.spawn_archer(x, y)
    local u = create_unit("archer", x, y)
    u.health = 125
    u.armor = 3
    u.speed = 260
    if u.health > 150 then
        u.regen = 0.2
    end
    return u
end

function M.spawn_knight(x, y)
    local u = create_unit("knight", x, y)
    u.health = 150
    u.armor = 4
    u.speed = 250
    if u.health > 150 then
        u.regen = 0.3
    end
    return u
end

function M.spawn_peasant(x, y)
    local u = create_unit("peasant", x, y)
    u.health = 175
    u.armor = 5
    u.speed = 240
    if u.health > 150 then
        u.regen = 0.4
    end
    return u
end

function M.spawn_catapult(x, y)
    local u = create_unit("catapult", x, y)
    u.health = 200
    u.armor = 6
    u.speed = 230
    if u.health > 150 then
        u.regen = 0.5
    end
    return u
end

function M.spawn_gryphon(x, y)
    local u = create_unit("gryphon", x, y)
    u.health = 225
    u.armor = 7
    u.speed = 220
    if u.health > 150 then
        u.regen = 0.6
    end
    return u
end

function M.start()
    load_map("Data\\Maps\\terrain.bin")
    play_sound("Data\\Sounds\\noise.wav", 0.5)
    for i = 1, 8 do
        M.spawn_footman(10 * i, 20)
        M.spawn_archer(10 * i, 30)
    end
end

return M
